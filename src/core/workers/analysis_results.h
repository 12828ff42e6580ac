#pragma once
// The analysis results the page fills its add dialog from, built from the engine's JSON dump of a
// link or from a resolved file: "single" (qualities with sizes, audio size, subtitles), "playlist"
// (its entries) and "file". Results are free JSON objects, so their keys come in byte order.
// Pure functions of their arguments; any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"
#include "settings/settings.h"
#include "workers/remote_probe.h"

namespace kivo::workers {

// {type "single", url, originalUrl, title, uploader, site, thumbnail, duration, isLive, qualities,
// audioSize, subtitles, inPlaylist}; the analysis adds infoRef when it saved the dump.
json::Value single_result(const json::Value& info, const std::string& link, const settings::Settings& settings);
// {type "playlist", url, title, uploader, site, thumbnail, entries}.
json::Value playlist_result(const json::Value& info, const std::string& link);
// {type "file", url (the analysed link), name, size, mime, host, resumable, ext}.
json::Value file_summary(const std::string& link, const ResolvedFile& file);
// [{url, title, duration, thumbnail, isList}] of the entries that have a web link; nulls skipped.
json::Value playlist_entries(const json::Value& entries);

// `key` of an object as a float when it holds a number; 0 otherwise.
double field_number(const json::Value& v, std::string_view key);
// `key` of an object when it holds text; empty otherwise.
std::string field_text(const json::Value& v, std::string_view key);
// `first` unless it is empty or "NA", else `second`.
std::string uploader_or_channel(const std::string& first, const std::string& second);
// `thumbnail`, else the url of the last usable entry of `thumbnails`, else empty.
std::string pick_thumbnail(const json::Value& v);
// The format's size in bytes: filesize (or its estimate), else duration x bit rate; 0 when unknown.
std::uint64_t estimate_size(const json::Value& format, double duration);
// The format carries audio and no video.
bool is_audio_only(const json::Value& format);
// The format carries video with a whole positive height.
bool has_video_height(const json::Value& format);
// The best audio-only format (AAC, no dynamic range compression, plain HTTP, known size, bit
// rate; the later one on a tie), or nullptr when there is none.
const json::Value* best_audio_format(const json::Value& formats);

}  // namespace kivo::workers
