/*
 * Runs ffprobe on a media file and reads its plain key=value answer into a MediaInfo, which
 * media_info_json then renders as JSON for the page. ffprobe_args asks for the duration and for
 * each stream's type, codec and size. parse_ffprobe_output walks the answer line by line, and
 * probe_media ties the two together around a timed run.
 */
#include "convert/media_probe.h"

#include <charconv>
#include <optional>
#include <system_error>

#include "json/value.h"
#include "json/write.h"
#include "text/numbers.h"
#include "text/unicode.h"
#include "programs/runner.h"
#include "programs/tool_paths.h"

namespace kivo::convert {
namespace {

std::uint32_t read_dimension(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Only a whole unsigned number reads: "+1920" gives 1920, while "N/A", "12px" or a value beyond
  // 32 bits gives 0.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return value;
}

bool is_cover_picture(std::string_view codec) { return codec == "png" || codec == "mjpeg"; }

}  // namespace

std::string media_path_arg(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  // When the absolute path cannot be formed, the path is passed as given, still behind the file:
  // prefix.
  return "file:" + (ec ? path : absolute).string();
}

std::vector<std::string> ffprobe_args(const std::filesystem::path& file) {
  return {"-v", "error", "-show_entries", "format=duration:stream=codec_type,codec_name,width,height",
          "-of", "default=nw=1", media_path_arg(file)};
}

MediaInfo parse_ffprobe_output(std::string_view output) {
  MediaInfo info;
  std::string current_codec;
  bool chosen_video = false;  // the fields that follow belong to the video stream picked
  std::uint32_t video_streams = 0;  // seen so far, artwork included
  while (!output.empty()) {
    const auto newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    // A last line without a newline is taken whole and ends the loop.
    output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // The parse relies on each stream printing codec_name before codec_type, and its size after.
    // chosen_video is reset at every codec_name so that one stream's width cannot land on another.
    if (key == "codec_name") {
      current_codec = value;
      chosen_video = false;
    } else if (key == "codec_type" && value == "video") {
      // Example: a cover mjpeg stream followed by an h264 stream gives video "h264" with
      // video_stream 1, since the cover still advances the count.
      if (info.video.empty() && !is_cover_picture(current_codec)) {
        info.video = current_codec;
        info.video_stream = video_streams;
        chosen_video = true;
      }
      ++video_streams;
    } else if (key == "codec_type" && value == "audio") {
      if (info.audio.empty()) info.audio = current_codec;
    } else if (key == "width") {
      if (chosen_video && info.width == 0) info.width = read_dimension(value);
    } else if (key == "height") {
      if (chosen_video && info.height == 0) info.height = read_dimension(value);
    } else if (key == "duration") {
      info.duration = text::parse_decimal(value).value_or(0);  // "N/A" gives 0
    }
  }
  return info;
}

MediaInfo probe_media(const std::filesystem::path& tools_dir, const std::filesystem::path& file,
                      const std::function<void(std::uint32_t)>& on_start, std::chrono::milliseconds limit) {
  auto command = programs::hidden_command(programs::tool_path(tools_dir, "ffprobe"));
  command.args = ffprobe_args(file);
  auto run = programs::run_with_timeout(command, limit, on_start);
  // A run that gives no result leaves every field at its default.
  if (!run) return {};
  return parse_ffprobe_output(run->stdout_text);
}

std::string media_info_json(std::string_view path, const MediaInfo& info, std::uint64_t size) {
  std::string name = std::filesystem::path(path).filename().string();
  // A name that is not valid UTF-8 is sent empty rather than altered; width and video_stream are
  // not part of the answer.
  if (text::to_valid_utf8(name) != name) name.clear();
  std::string out = "{\"path\":";
  json::append_string(out, path);
  out += ",\"name\":";
  json::append_string(out, name);
  out += ",\"size\":" + std::to_string(size);
  out += ",\"duration\":" + json::format_double(info.duration);
  out += ",\"video\":";
  json::append_string(out, info.video);
  out += ",\"audio\":";
  json::append_string(out, info.audio);
  out += ",\"height\":" + std::to_string(info.height);
  out += "}";
  return out;
}

}  // namespace kivo::convert
