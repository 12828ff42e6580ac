/*
 * Builds and reads a channel listing from the engine. A user's link is normalised into a channel's
 * video-tab link, which is also the base of the key that matches two links of one channel.
 * `fetch_channel` runs the engine with `channel_listing_args` and passes its output to
 * `read_channel_listing`. That reader turns each usable element of "entries" into a ChannelEntry
 * and takes a display name from the answer's top-level fields.
 */
#include "follow/channel.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <span>

#include "programs/engine_answer.h"
#include "programs/engine_command.h"
#include "text/unicode.h"
#include "url/url.h"
#include "workers/youtube_hosts.h"

namespace kivo::follow {
namespace {

constexpr std::string_view kUnreadable = "Could not read the channel.";

constexpr std::array<std::string_view, 6> kTabEndings = {"/videos", "/shorts", "/streams", "/playlists", "/featured",
                                                         "/live"};
constexpr std::array<std::string_view, 4> kChannelMarkers = {"/@", "/channel/", "/c/", "/user/"};

// Lower case by Unicode's simple case mapping, so that "/@Émile" and "/@émile" are one channel.
std::string to_lower(std::string_view s) {
  // Made once for every call. When the locale cannot be made it is null, and only ASCII letters
  // are lowered.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = text::next_code_point(s, i);
    if (c < 0x80) {
      // ASCII is folded by hand, so plain links need no locale.
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else if (utf8) {
      c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
    }
    text::append_utf8(out, c);
  }
  return out;
}

bool contains_any(std::string_view s, std::span<const std::string_view> parts) {
  for (auto p : parts)
    if (s.find(p) != std::string_view::npos) return true;
  return false;
}

// Null when the key is missing or is not a string; the pointer stays valid only while `object`
// lives.
const std::string* text_member(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The channel's name is preferred, then the uploader's, each only when non-empty. Otherwise every
// trailing " - Videos" is stripped from the title, so "Name - Videos - Videos" gives "Name".
std::string listing_name(const json::Value& object) {
  for (std::string_view key : {"channel", "uploader"})
    if (auto s = text_member(object, key); s && !s->empty()) return *s;
  std::string title;
  if (auto s = text_member(object, "title")) title = *s;
  constexpr std::string_view kTab = " - Videos";
  while (title.ends_with(kTab)) title.resize(title.size() - kTab.size());
  return title;
}

}  // namespace

std::string normalize_channel_link(std::string_view link) {
  std::string_view s = text::trim(link);
  while (s.ends_with('/')) s.remove_suffix(1);
  std::string out(s);
  const std::string lower = to_lower(s);
  // The trailing "/" makes the main domain match only where a path follows it.
  const std::string domain = to_lower(workers::youtube_hosts().main_domain) + "/";
  bool names_tab = false;
  for (auto ending : kTabEndings) names_tab = names_tab || lower.ends_with(ending);
  if (lower.find(domain) != std::string::npos && !names_tab && contains_any(lower, kChannelMarkers) &&
      lower.find("list=") == std::string::npos)
    out += "/videos";
  return out;
}

// ".../@Name/" and ".../@name/videos" both give ".../@name/videos".
std::string channel_key(std::string_view link) { return to_lower(normalize_channel_link(link)); }

std::optional<ChannelEntry> channel_entry(const json::Value& item) {
  if (!item.is_object()) return std::nullopt;
  ChannelEntry e;
  if (auto id = text_member(item, "id")) e.id = *id;
  // An element without a string id, or with an empty one, is dropped.
  if (e.id.empty()) return std::nullopt;
  // "webpage_url" is used only when "url" is missing, not a string or empty. The entry is dropped
  // unless the result passes `url::is_web_link`.
  if (auto url = text_member(item, "url"); url && !url->empty()) e.url = *url;
  else if (auto page = text_member(item, "webpage_url")) e.url = *page;
  if (!url::is_web_link(e.url)) return std::nullopt;
  // The last thumbnail in the array is taken, and only when that element is an object.
  if (auto thumbs = item.find("thumbnails");
      thumbs != item.end() && thumbs->is_array() && !thumbs->empty() && thumbs->back().is_object())
    if (auto url = text_member(thumbs->back(), "url")) e.thumbnail = *url;
  // A missing or non-numeric duration leaves 0, meaning unknown.
  if (auto d = item.find("duration"); d != item.end() && d->is_number()) e.duration = d->get<double>();
  if (auto title = text_member(item, "title")) e.title = *title;
  return e;
}

std::vector<std::string> channel_listing_args(const std::filesystem::path& cache_dir, std::string_view link) {
  // "--" keeps a stored link that starts with "-" from being read as an option.
  return {"--ignore-config", "--encoding",  "utf-8",           "--no-warnings", "--flat-playlist",
          "-J",              "--playlist-items", "1-" + std::to_string(kListingSize), "--cache-dir",
          cache_dir.string(), "--",          normalize_channel_link(link)};
}

std::expected<ChannelListing, std::string> read_channel_listing(const programs::ProbeOutput& run) {
  // Both failure texts are the same fixed message.
  auto doc = programs::read_engine_answer(run.stdout_text, run.stderr_text, run.success, {kUnreadable, kUnreadable});
  if (!doc) return std::unexpected(std::move(doc.error()));
  ChannelListing listing;
  // An answer that parses but is not an object gives an empty listing, not an error.
  if (!doc->is_object()) return listing;
  listing.name = listing_name(*doc);
  if (auto entries = doc->find("entries"); entries != doc->end() && entries->is_array())
    for (const auto& item : *entries)
      if (auto e = channel_entry(item)) listing.entries.push_back(std::move(*e));
  return listing;
}

std::expected<ChannelListing, std::string> fetch_channel(queue::DownloadManager& m, std::string_view link,
                                                         std::chrono::milliseconds limit) {
  // The engine keeps its cache in the data folder's "cache".
  auto command = programs::engine_command(m.folders(), channel_listing_args(m.folders().data / "cache", link));
  auto run = programs::run_with_timeout(command, limit);
  // A run that fails or times out passes its error text on unchanged.
  if (!run) return std::unexpected(run.error());
  return read_channel_listing(*run);
}

}  // namespace kivo::follow
