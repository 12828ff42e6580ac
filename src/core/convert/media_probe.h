#pragma once
// What a media file holds (codecs, duration, picture size), read with ffprobe. Keeps no state.
// Any thread; probe_media blocks until ffprobe ends or its time limit passes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::convert {

struct MediaInfo {
  std::string video;  // codec of the first video stream that is not a cover picture; "" for none
  std::string audio;  // codec of the first sound stream; "" for none
  double duration = 0;  // seconds; 0 when unknown
  std::uint32_t height = 0;  // of the chosen video stream; 0 when unknown
  std::uint32_t width = 0;
  // Which of the file's video streams (artwork counted) `video` is: ffmpeg's "0:v:N". A file may
  // carry its cover picture ahead of the film.
  std::uint32_t video_stream = 0;

  bool operator==(const MediaInfo&) const = default;
};

// A hung ffprobe (a dead network share, say) gives up after this long.
inline constexpr std::chrono::seconds kProbeLimit{60};

// How a path is handed to ffmpeg and ffprobe: "file:" and the absolute path, so that no name is
// read as an option or as another protocol ("-x.mp4", "concat:a|b").
std::string media_path_arg(const std::filesystem::path& path);

// ffprobe's arguments for `file`: its duration and each stream's type, codec and size, as key=value.
std::vector<std::string> ffprobe_args(const std::filesystem::path& file);

// Reads ffprobe's key=value answer. Cover pictures (png, mjpeg) do not count as video; a later
// duration replaces an earlier one; fields that do not read stay 0.
MediaInfo parse_ffprobe_output(std::string_view output);

// Runs ffprobe from the tools folder on `file`. Never fails: a probe that cannot run, fails or
// takes longer than `limit` gives empty facts. `on_start` learns ffprobe's process id.
MediaInfo probe_media(const std::filesystem::path& tools_dir, const std::filesystem::path& file,
                      const std::function<void(std::uint32_t)>& on_start = {},
                      std::chrono::milliseconds limit = kProbeLimit);

// The media_info answer for the page: path (as sent), name, size, duration (null when not
// finite), video, audio, height, in that order.
std::string media_info_json(std::string_view path, const MediaInfo& info, std::uint64_t size);

}  // namespace kivo::convert
