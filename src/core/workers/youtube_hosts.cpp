/*
 * Keeps one process-wide set of YouTube hosts behind a mutex. Readers get a copy, so
 * set_youtube_hosts never changes hosts a running check holds.
 */
#include "workers/youtube_hosts.h"

#include <mutex>

#include "text/ascii.h"
#include "url/url.h"

namespace kivo::workers {
namespace {

std::mutex youtube_mutex;
YoutubeHosts& youtube_slot() {
  static YoutubeHosts hosts;
  return hosts;
}

}  // namespace

YoutubeHosts youtube_hosts() {
  std::lock_guard lock(youtube_mutex);
  return youtube_slot();
}

void set_youtube_hosts(YoutubeHosts hosts) {
  std::lock_guard lock(youtube_mutex);
  youtube_slot() = std::move(hosts);
}

bool is_youtube_host(std::string_view link) { return is_youtube_host(link, youtube_hosts()); }

bool is_youtube_host(std::string_view link, const YoutubeHosts& hosts) {
  auto url = url::Url::parse(link);
  if (!url || !url->has_host()) return false;
  const std::string host = text::ascii_lower(url->host());
  return host == hosts.main_domain || host == hosts.short_domain || host.ends_with("." + hosts.main_domain);
}

}  // namespace kivo::workers
