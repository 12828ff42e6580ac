#pragma once
// Which links are YouTube's: those get the engine's client strategies, a pre-read before the
// download and no aria2c. Any thread.
#include <string>
#include <string_view>

namespace kivo::workers {

// The host names that count as YouTube's: the main domain (and every host below it) and the
// short-link domain.
struct YoutubeHosts {
  std::string main_domain = "youtube.com";
  std::string short_domain = "youtu.be";
};

// True when the link's host is one of `hosts` (ASCII case ignored) or a host below the main domain.
bool is_youtube_host(std::string_view link, const YoutubeHosts& hosts);
// The same with the hosts in use for the whole process.
bool is_youtube_host(std::string_view link);
// The YouTube hosts in use (a copy), and their replacement (for tests, before any use).
YoutubeHosts youtube_hosts();
void set_youtube_hosts(YoutubeHosts hosts);

}  // namespace kivo::workers
