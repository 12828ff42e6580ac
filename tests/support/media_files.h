#pragma once
// Media files made by Debian's ffmpeg for the conversion and player tests: colour bars with a
// tone, an MP3 with a cover picture, a silent video, a sound-only file, numbered frames, a stream
// of segments (each takes well under a second), large films of one colour (seconds for a
// gigabyte); ffprobe's count of a film's frames, and ffmpeg's word on how a file decodes.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os/process.h"

namespace kivo::testing {

inline void run_ffmpeg(std::vector<std::string> args) {
  platform::os::Command cmd;
  cmd.program = "/usr/bin/ffmpeg";
  cmd.args = {"-hide_banner", "-nostdin", "-y", "-loglevel", "error"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto child = platform::os::spawn(cmd);
  if (!child) throw std::runtime_error("ffmpeg did not start: " + child.error());
  auto code = child->wait();
  if (!code || *code != 0) throw std::runtime_error("ffmpeg could not make a test file");
}

// Colour bars (320x240, 10 frames a second) with a 440 Hz AAC tone, `seconds` long, in H.264 or
// in MPEG-4 ("mpeg4", which unlike H.264 takes a picture of odd width).
inline std::filesystem::path make_bars_with_tone(const std::filesystem::path& path, double seconds,
                                                 const std::string& size = "320x240",
                                                 const std::string& codec = "libx264") {
  const std::string d = std::to_string(seconds);
  std::vector<std::string> video = {"-c:v", codec, "-g", "10", "-pix_fmt", "yuv420p"};
  if (codec == "libx264") video.insert(video.end(), {"-preset", "ultrafast"});
  std::vector<std::string> args = {"-f", "lavfi", "-i", "smptebars=s=" + size + ":r=10:d=" + d,
                                   "-f", "lavfi", "-i", "sine=f=440:sample_rate=22050:d=" + d};
  args.insert(args.end(), video.begin(), video.end());
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "48k", "-shortest", path.string()});
  run_ffmpeg(args);
  return path;
}

// H.264 colour bars without sound.
inline std::filesystem::path make_silent_video(const std::filesystem::path& path, double seconds) {
  run_ffmpeg({"-f", "lavfi", "-i", "smptebars=s=160x120:r=10:d=" + std::to_string(seconds), "-c:v", "libx264",
              "-preset", "ultrafast", "-pix_fmt", "yuv420p", path.string()});
  return path;
}

// A tone alone, in the container the extension names (.m4a, .mp3, .wav ...).
inline std::filesystem::path make_tone(const std::filesystem::path& path, double seconds) {
  run_ffmpeg({"-f", "lavfi", "-i", "sine=f=330:sample_rate=22050:d=" + std::to_string(seconds), path.string()});
  return path;
}

// An MP3 with a PNG cover picture (an attached picture, as music files carry their artwork).
inline std::filesystem::path make_mp3_with_cover(const std::filesystem::path& path, double seconds) {
  const auto cover = path.parent_path() / (path.stem().string() + "-cover.png");
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1", cover.string()});
  run_ffmpeg({"-f", "lavfi", "-i", "sine=f=550:sample_rate=22050:d=" + std::to_string(seconds), "-i", cover.string(),
              "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-b:a", "64k", "-c:v", "copy", "-id3v2_version", "3",
              "-disposition:v", "attached_pic", path.string()});
  std::filesystem::remove(cover);
  return path;
}

// A large film made fast: a piece of `piece_seconds` of one colour (320x240) with a tone, at the
// constant video `rate` ("2500k", "10M") that the encoder's filler data holds up, joined `pieces`
// times over without encoding again. An MP4's index goes at its start with `index_first` (as the
// program's own conversions write it), else at its end.
inline std::filesystem::path make_large_film(const std::filesystem::path& path, int piece_seconds, int pieces,
                                             bool index_first, const std::string& rate,
                                             const std::string& colour = "0x1E90FF") {
  const auto piece = path.parent_path() / (path.stem().string() + "-piece" + path.extension().string());
  const auto list = path.parent_path() / (path.stem().string() + "-pieces.txt");
  const auto d = std::to_string(piece_seconds);
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=" + colour + ":s=320x240:r=25:d=" + d, "-f", "lavfi", "-i",
              "sine=f=440:sample_rate=48000:d=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
              "-g", "50", "-b:v", rate, "-minrate", rate, "-maxrate", rate, "-bufsize", "2M", "-x264-params",
              "nal-hrd=cbr", "-c:a", "aac", "-b:a", "96k", "-shortest", piece.string()});
  {
    std::ofstream out(list);
    for (int i = 0; i < pieces; ++i) out << "file '" << piece.filename().string() << "'\n";
  }
  std::vector<std::string> args = {"-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy"};
  if (index_first) args.insert(args.end(), {"-movflags", "+faststart"});
  args.push_back(path.string());
  run_ffmpeg(args);
  std::filesystem::remove(piece);
  std::filesystem::remove(list);
  return path;
}

// Colour bars with a tone in Matroska, whose first video stream is a 64x64 PNG cover picture
// (an attached picture) and whose second is the film.
inline std::filesystem::path make_clip_with_cover(const std::filesystem::path& path, double seconds,
                                                  const std::string& size = "160x120") {
  const auto base = path.parent_path() / (path.stem().string() + "-film.mp4");
  const auto cover = path.parent_path() / (path.stem().string() + "-cover.png");
  make_bars_with_tone(base, seconds, size);
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1", cover.string()});
  run_ffmpeg({"-i", base.string(), "-i", cover.string(), "-map", "1", "-map", "0", "-c", "copy", "-disposition:v:0",
              "attached_pic", path.string()});
  std::filesystem::remove(base);
  std::filesystem::remove(cover);
  return path;
}

// A film of `frames` numbered test pictures at `rate` frames a second (160x120, H.264, a key frame
// every 10 s), without sound: its length is frames / rate seconds exactly.
inline std::filesystem::path make_counted_frames(const std::filesystem::path& path, unsigned frames, unsigned rate) {
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=160x120:r=" + std::to_string(rate), "-frames:v", std::to_string(frames),
              "-c:v", "libx264", "-preset", "ultrafast", "-g", std::to_string(10 * rate), "-pix_fmt", "yuv420p",
              path.string()});
  return path;
}

// A stream of `segments` MPEG-TS segments of `seconds` each (colour bars, 160x120 at 10 frames a
// second, with an AAC tone) in `folder`, listed by index.m3u8 as seg0.ts, seg1.ts ... Each segment
// is filled out with null packets (which players skip) to whole 4 KiB blocks, so that a file
// holding whole segments ends where a block of the disk ends.
inline std::filesystem::path make_hls_stream(const std::filesystem::path& folder, unsigned segments,
                                             unsigned seconds) {
  std::filesystem::create_directories(folder);
  const auto d = std::to_string(segments * seconds);
  run_ffmpeg({"-f", "lavfi", "-i", "smptebars=s=160x120:r=10:d=" + d, "-f", "lavfi", "-i",
              "sine=f=440:sample_rate=22050:d=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
              "-g", std::to_string(seconds * 10), "-c:a", "aac", "-b:a", "48k", "-shortest", "-f", "hls", "-hls_time",
              std::to_string(seconds), "-hls_list_size", "0", "-hls_segment_filename", (folder / "seg%d.ts").string(),
              (folder / "index.m3u8").string()});
  std::string null_packet(188, '\xff');
  null_packet[0] = 0x47;
  null_packet[1] = 0x1f;
  null_packet[3] = 0x10;
  for (unsigned i = 0; i < segments; ++i) {
    const auto segment = folder / ("seg" + std::to_string(i) + ".ts");
    std::ofstream out(segment, std::ios::binary | std::ios::app);
    for (auto size = std::filesystem::file_size(segment); size % 4096 != 0; size += null_packet.size())
      out << null_packet;
  }
  return folder / "index.m3u8";
}

// What an ffmpeg run with `args` (after "-nostdin -v error") writes to stderr (`stderr_text`) or
// stdout, and a line saying so when it does not end with 0.
inline std::string ffmpeg_says(std::vector<std::string> args, bool stderr_text) {
  platform::os::Command cmd;
  cmd.program = "/usr/bin/ffmpeg";
  cmd.args = {"-hide_banner", "-nostdin", "-v", "error"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  (stderr_text ? cmd.stderr_to : cmd.stdout_to) = platform::os::Output::pipe;
  auto child = platform::os::spawn(cmd);
  if (!child) throw std::runtime_error("ffmpeg did not start: " + child.error());
  std::string text = platform::os::read_all(stderr_text ? child->take_stderr() : child->take_stdout());
  const auto code = child->wait();
  if (!code || *code != 0) text += "\nffmpeg ended with " + (code ? std::to_string(*code) : std::string("no code"));
  return text;
}

// What ffmpeg reports decoding every stream of a file whole: empty for a file that decodes clean.
inline std::string decode_errors(const std::filesystem::path& path) {
  return ffmpeg_says({"-i", path.string(), "-map", "0", "-f", "null", "-"}, true);
}

// A hash of each stream's packets, as ffmpeg reads them from a file: equal for two files that hold
// the same media, whatever their containers' own bytes (tags, the index's place).
inline std::string stream_hashes(const std::filesystem::path& path) {
  return ffmpeg_says({"-i", path.string(), "-map", "0", "-c", "copy", "-f", "streamhash", "-hash", "sha256", "-"},
                     false);
}

// What ffprobe finds in the first video stream of a file, decoding it whole.
struct VideoCount {
  std::uint64_t frames = 0;
  double seconds = 0;  // the stream's duration
};
inline VideoCount count_video(const std::filesystem::path& path) {
  platform::os::Command cmd;
  cmd.program = "/usr/bin/ffprobe";
  cmd.args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
              "stream=nb_read_frames,duration", "-of", "default=nw=1", path.string()};
  cmd.stdout_to = platform::os::Output::pipe;
  auto child = platform::os::spawn(cmd);
  if (!child) throw std::runtime_error("ffprobe did not start: " + child.error());
  const std::string out = platform::os::read_all(child->take_stdout());
  (void)child->wait();
  VideoCount count;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("nb_read_frames=")) count.frames = std::stoull(line.substr(15));
    if (line.starts_with("duration=")) count.seconds = std::stod(line.substr(9));
  }
  return count;
}

}  // namespace kivo::testing
