/*
 * Builds the result objects listed in the header from the engine's JSON dump of a link, and builds
 * the summary of a resolved file. single_result first picks the best audio-only format. That
 * audio's estimated size is added to each video format that has no audio while qualities groups
 * the formats by their shorter side and keeps one format per group, chosen by a ranked tuple.
 * field_number and field_text accept a value of any shape and give 0 or empty for missing or
 * mistyped fields. playlist_result passes its entries to playlist_entries, which keeps only
 * entries that have a web link.
 */
#include "workers/analysis_results.h"

#include <cmath>
#include <map>
#include <optional>
#include <tuple>

#include "url/url.h"
#include "workers/hosted_files.h"

namespace kivo::workers {
namespace {

// The qualities list keeps at most this many groups, tallest first; subtitle languages stop at
// kMaxSubtitles.
constexpr std::size_t kMaxQualities = 9;
constexpr std::size_t kMaxSubtitles = 30;

// Truncates toward zero and saturates: negatives and NaN give 0, 2^64 and above the maximum.
std::uint64_t to_u64(double v) {
  // Written as !(v > 0) rather than v <= 0 because every comparison with NaN is false, so NaN also
  // gives 0.
  if (!(v > 0)) return 0;
  // This is 2^64 as a double; converting a double at or above it to uint64_t is undefined, so it
  // saturates here.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// A whole non-negative number (as the engine writes heights and widths); nothing otherwise.
std::optional<std::uint64_t> whole_number(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A signed integer is accepted only when it is non-negative; a float such as 720.0 gives
  // nothing, since only integer JSON kinds pass.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// NaN and infinities are not valid JSON numbers, so they become null.
json::Value finite_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

// Taking the larger of the two lets a format with only an approximate size count; a missing field
// reads as 0.
double known_size(const json::Value& format) {
  return std::max(field_number(format, "filesize"), field_number(format, "filesize_approx"));
}

bool plain_http(const json::Value& format) {
  const std::string protocol = field_text(format, "protocol");
  return protocol == "http" || protocol == "https";
}

std::string site_of(const json::Value& info) {
  std::string site = field_text(info, "extractor_key");
  return site.empty() ? field_text(info, "extractor") : site;
}

struct QualityGroup {
  std::tuple<bool, bool, std::uint64_t, bool, std::uint64_t> rank;
  std::uint64_t size = 0;
  double fps = 0;
};

json::Value qualities(const json::Value& formats, double duration, std::uint64_t audio_size, bool prefer_h264) {
  std::map<std::uint64_t, QualityGroup> groups;
  for (const auto& f : formats) {
    if (!has_video_height(f)) continue;
    // has_video_height has just checked that height is a whole positive number, so the optional
    // holds a value.
    const std::uint64_t height = *whole_number(f, "height");
    const auto width = whole_number(f, "width");
    // A missing width or a width of 0 leaves the height as the key.
    const std::uint64_t key = width && *width > 0 ? std::min(*width, height) : height;

    const std::string vcodec = field_text(f, "vcodec");
    const double fps = field_number(f, "fps");
    const auto rank = std::tuple{prefer_h264 && (vcodec.starts_with("avc") || vcodec.starts_with("h264")),
                                 plain_http(f), to_u64(std::round(fps)), known_size(f) > 0,
                                 to_u64(field_number(f, "tbr"))};
    std::uint64_t size = estimate_size(f, duration);
    const std::string acodec = field_text(f, "acodec");
    // A video-only format gets the best audio's size added; an unknown size of 0 stays 0 instead
    // of becoming the audio size alone.
    if (size > 0 && (acodec == "none" || acodec.empty())) size += audio_size;

    auto [it, fresh] = groups.try_emplace(key);
    QualityGroup& g = it->second;
    // A strictly greater rank is needed to replace, so on a tie the first format seen keeps the
    // group, unlike best_audio_format.
    if (fresh || rank > g.rank) {
      g.rank = rank;
      g.size = size;
    }
    g.fps = std::max(g.fps, fps);
  }
  json::Value list = json::Value::array();
  // Reverse iteration over the ordered map gives descending keys, e.g. 2160, 1440, 1080, and stops
  // after kMaxQualities entries.
  for (auto it = groups.rbegin(); it != groups.rend() && list.size() < kMaxQualities; ++it)
    list.push_back({{"height", it->first}, {"size", it->second.size}, {"fps", finite_or_null(it->second.fps)}});
  return list;
}

json::Value subtitle_languages(const json::Value& info) {
  json::Value list = json::Value::array();
  auto subs = info.find("subtitles");
  if (subs == info.end() || !subs->is_object()) return list;
  for (const auto& [lang, _] : subs->items()) {  // an object's keys are already in byte order
    // The live_chat key is skipped and does not count toward the cap.
    if (lang == "live_chat") continue;
    if (list.size() == kMaxSubtitles) break;
    list.push_back(lang);
  }
  return list;
}

// True when the query has a parameter named list, whatever its value, even an empty one; a link
// that fails to parse gives false.
bool names_a_list(const std::string& link) {
  auto u = url::Url::parse(link);
  if (!u) return false;
  for (const auto& [name, value] : u->query_pairs())
    if (name == "list") return true;
  return false;
}

}  // namespace

double field_number(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  return it != v.end() && it->is_number() ? it->get<double>() : 0;
}

std::string field_text(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string uploader_or_channel(const std::string& first, const std::string& second) {
  // For example, uploader "NA" with channel "Foo" gives "Foo"; when both are empty the result is
  // empty.
  return first.empty() || first == "NA" ? second : first;
}

std::string pick_thumbnail(const json::Value& v) {
  if (std::string t = field_text(v, "thumbnail"); !t.empty()) return t;
  if (!v.is_object()) return {};
  auto list = v.find("thumbnails");
  if (list == v.end() || !list->is_array()) return {};
  // Searches from the back, so the last entry that has a string url wins; entries that are not
  // objects or lack a url are passed over.
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    if (!it->is_object()) continue;
    auto url = it->find("url");
    if (url != it->end() && url->is_string()) return url->get<std::string>();
  }
  return {};
}

std::uint64_t estimate_size(const json::Value& format, double duration) {
  if (const double size = known_size(format); size > 0) return to_u64(size);
  const double tbr = field_number(format, "tbr");
  // tbr is in kilobits per second: multiplying by 1000 gives bits and by 0.125 gives bytes. For
  // example, 600 s at 1000 kbps gives 600 × 125000 = 75,000,000 bytes.
  if (duration > 0 && tbr > 0) return to_u64(duration * (tbr * 1000 * 0.125));
  return 0;
}

bool is_audio_only(const json::Value& format) {
  const std::string acodec = field_text(format, "acodec");
  // An empty acodec counts as no audio, so a format without that field is not audio-only.
  return field_text(format, "vcodec") == "none" && acodec != "none" && !acodec.empty();
}

bool has_video_height(const json::Value& format) {
  if (!format.is_object() || field_text(format, "vcodec") == "none") return false;
  auto height = whole_number(format, "height");
  return height && *height > 0;
}

const json::Value* best_audio_format(const json::Value& formats) {
  const json::Value* best = nullptr;
  // The initial value never matters, because the first candidate is taken while best is still
  // null.
  std::tuple<bool, bool, bool, bool, std::uint64_t> best_rank;
  if (!formats.is_array()) return nullptr;
  for (const auto& f : formats) {
    if (!is_audio_only(f)) continue;
    // The rank compares, in order: an mp4a codec, a format_id without "drc", plain HTTP, a known
    // size, and then the larger of abr and tbr, truncated.
    const auto rank = std::tuple{field_text(f, "acodec").starts_with("mp4a"),
                                 field_text(f, "format_id").find("drc") == std::string::npos, plain_http(f),
                                 known_size(f) > 0,
                                 to_u64(std::max(field_number(f, "abr"), field_number(f, "tbr")))};
    if (!best || rank >= best_rank) {  // on a tie the later format wins
      best = &f;
      best_rank = rank;
    }
  }
  // The pointer points into `formats` and holds only while that array lives unchanged.
  return best;
}

json::Value single_result(const json::Value& info, const std::string& link, const settings::Settings& settings) {
  const double duration = field_number(info, "duration");
  // A static empty array lets `formats` bind as a reference when the dump has no usable list, so
  // the helpers below see an empty array.
  static const json::Value kNoFormats = json::Value::array();
  auto listed = info.find("formats");
  const json::Value& formats = listed != info.end() && listed->is_array() ? *listed : kNoFormats;

  const json::Value* audio = best_audio_format(formats);
  const std::uint64_t audio_size = audio ? estimate_size(*audio, duration) : 0;
  const std::string webpage = field_text(info, "webpage_url");
  auto live = info.find("is_live");

  json::Value r = json::Value::object();
  r["type"] = "single";
  // Prefers the page link the engine reports, and falls back to the analysed link when that is not
  // a web link.
  r["url"] = url::is_web_link(webpage) ? webpage : link;
  r["originalUrl"] = link;
  r["title"] = field_text(info, "title");
  r["uploader"] = uploader_or_channel(field_text(info, "uploader"), field_text(info, "channel"));
  r["site"] = site_of(info);
  r["thumbnail"] = pick_thumbnail(info);
  r["duration"] = finite_or_null(duration);
  // Only a JSON true marks the result as live; a missing, null or non-boolean value gives false.
  r["isLive"] = live != info.end() && live->is_boolean() && live->get<bool>();
  r["qualities"] = qualities(formats, duration, audio_size, settings.preferH264);
  r["audioSize"] = audio_size;
  r["subtitles"] = subtitle_languages(info);
  r["inPlaylist"] = names_a_list(link);
  return r;
}

json::Value playlist_result(const json::Value& info, const std::string& link) {
  json::Value r = json::Value::object();
  r["type"] = "playlist";
  r["url"] = link;
  r["title"] = field_text(info, "title");
  r["uploader"] = uploader_or_channel(field_text(info, "uploader"), field_text(info, "channel"));
  r["site"] = site_of(info);
  r["thumbnail"] = pick_thumbnail(info);
  auto entries = info.find("entries");
  // A missing entries key gives an empty array; an entries value that is not an array also gives
  // an empty one, through playlist_entries.
  r["entries"] = entries != info.end() ? playlist_entries(*entries) : json::Value::array();
  return r;
}

json::Value playlist_entries(const json::Value& entries) {
  json::Value list = json::Value::array();
  if (!entries.is_array()) return list;
  for (const auto& e : entries) {
    if (e.is_null()) continue;
    std::string url = field_text(e, "url");
    // When url is not a web link, webpage_url is tried; an entry with neither is dropped.
    if (!url::is_web_link(url)) url = field_text(e, "webpage_url");
    if (!url::is_web_link(url)) continue;
    json::Value item = json::Value::object();
    item["url"] = url;
    // Reuses the fallback rule of uploader_or_channel: a title that is empty or "NA" gives the
    // entry's id.
    item["title"] = uploader_or_channel(field_text(e, "title"), field_text(e, "id"));
    item["duration"] = finite_or_null(field_number(e, "duration"));
    item["thumbnail"] = pick_thumbnail(e);
    // An entry is flagged as a list when its _type is playlist or its ie_key ends in "Tab".
    item["isList"] = field_text(e, "_type") == "playlist" || field_text(e, "ie_key").ends_with("Tab");
    list.push_back(std::move(item));
  }
  return list;
}

json::Value file_summary(const std::string& link, const ResolvedFile& file) {
  json::Value r = json::Value::object();
  r["type"] = "file";
  r["url"] = link;
  r["name"] = file.name;
  r["size"] = file.size;
  r["mime"] = file.mime;
  r["host"] = file.host;
  r["resumable"] = file.resumable;
  // ext is derived from the name by file_type_label, not from the mime type.
  r["ext"] = file_type_label(file.name);
  return r;
}

}  // namespace kivo::workers
