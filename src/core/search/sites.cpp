/*
 * Holds the process-wide site origins behind a mutex and parses the override text. sites() copies
 * the one static Sites under sites_mutex and set_sites replaces it, so a reader never sees a
 * half-written value.
 */
#include "search/sites.h"

#include <fmt/format.h>

#include <mutex>

#include "url/url.h"

namespace kivo::search {
namespace {

std::mutex sites_mutex;
Sites& current() {
  static Sites s;
  return s;
}

// An origin is all a value may be: a path or query would end up in front of every request path.
bool is_origin(std::string_view text) {
  auto u = url::Url::parse(text);
  if (!u || (u->scheme() != "http" && u->scheme() != "https")) return false;
  // The text passes only when its parsed form is the text plus one '/', that is, when parsing adds
  // nothing but the root path.
  return u->href() == std::string(text) + "/";
}

}  // namespace

Sites sites() {
  std::lock_guard lock(sites_mutex);
  return current();
}

void set_sites(Sites s) {
  std::lock_guard lock(sites_mutex);
  current() = std::move(s);
}

std::expected<Sites, std::string> sites_from_text(std::string_view text) {
  Sites s;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view pair = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty pairs from ",," or a trailing comma are skipped. The value runs past any later '=',
    // and a repeated key keeps its last value.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::unexpected(fmt::format("no \"=\" in \"{}\"", pair));
    const std::string_view key = pair.substr(0, eq);
    const std::string value(pair.substr(eq + 1));
    if (!is_origin(value)) return std::unexpected(fmt::format("\"{}\" is not an http or https origin", value));
    if (key == "youtube") s.youtube = value;
    else if (key == "thumbnails") s.youtube_thumbnails = value;
    else if (key == "suggest") s.youtube_suggest = value;
    else if (key == "dailymotion") s.dailymotion = value;
    else return std::unexpected(fmt::format("unknown site \"{}\"", key));
  }
  return s;
}

}  // namespace kivo::search
