#pragma once
// What one conversion attempt runs: the part of the source to convert, how many pieces it is cut
// into, and every ffmpeg command line, decided from the job, the preset, the source's facts and
// the encoder level. Pure functions. Any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/encoder_args.h"
#include "convert/media_probe.h"
#include "convert/presets.h"

namespace kivo::convert {

// The stretch of the source to convert, in seconds.
struct Span {
  double start = 0;
  double length = 0;  // 0 when the source's duration is unknown and no section was asked for
  bool seek = false;  // pass the start ("-ss")
  bool limit = false; // pass the length ("-t")

  bool operator==(const Span&) const = default;
};

// The section (when it reads and starts inside a source of known duration) or the whole source;
// "gif" takes at most the first 10 seconds. A section on a source whose duration is unknown is
// applied as asked.
Span span_to_convert(std::string_view section, double duration, std::string_view preset_id);

// How many pieces are encoded side by side: 1, or for 20 seconds or more of H.264 video 2 with a
// hardware encoder (level 0) and up to 4 otherwise, bounded by the processors (0: unknown).
unsigned part_count(double length, bool encodes_video, unsigned level, unsigned processors);

// The encoder level an attempt runs at: a first attempt without a hardware encoder starts at the
// software level 1; never above 3.
unsigned attempt_level(unsigned job_level, const EncoderChoice& encoder);

// One ffmpeg run of an attempt (the arguments after ffmpeg_prefix()).
struct FfmpegStep {
  Args args;
  double seconds = 0;  // the seconds of output it writes, which its progress is measured by; 0: unknown
  int niceness = 0;    // added to the run's nice value
  bool sound_track = false;  // makes the sound of a conversion in parts, the same at every level

  bool operator==(const FfmpegStep&) const = default;
};

struct AttemptInputs {
  const ConversionPreset* preset = nullptr;
  MediaInfo media;  // with the span's length in place of the duration
  Span span;
  unsigned level = 0;
  EncoderChoice encoder;
  unsigned parts = 1;
  unsigned processors = 0;  // the logical processors the parts share; 0: unknown
  std::filesystem::path source;
  std::filesystem::path temp_dir;
  std::string output_name;
};

// The first arguments of every ffmpeg run: quiet but for errors, never reading a terminal.
Args ffmpeg_prefix();

// The file of part `i` in the temporary folder.
std::string part_file_name(unsigned i);

// The runs of one attempt, in start order: the one conversion, or each part and then (when the
// source has sound) the sound track alone into audio.m4a. Every run reports its progress. A part
// encoded in software gets its share of the processors as its encoder's thread count, and yields
// to the sound track. The parts' stretches meet at whole milliseconds, and each part holds the
// source's frames of its stretch, each once, from the start of its own timeline.
std::vector<FfmpegStep> conversion_steps(const AttemptInputs& in);

// The same attempt at another encoder level, with that level's number of parts.
AttemptInputs at_level(const AttemptInputs& in, unsigned level);

// The level to retry at after this attempt failed: the next one whose commands differ from this
// attempt's. Nothing when every later level would run the same commands again (an audio format, a
// stream copy, a GIF; or level 3).
std::optional<unsigned> next_level(const AttemptInputs& in);

// The join of the parts (listed in parts.txt) and audio.m4a, when there is one, into the output.
Args join_args(const std::filesystem::path& temp_dir, bool with_audio, const std::string& output_name);

// parts.txt for ffmpeg's concat reader: one "file '<name>'" line per part, quoted by its rules
// (a ' is written '\''; every other character, "\" included, stands for itself).
std::string concat_list(const std::vector<std::string>& names);

// The message of a final failure: the AV1 advice for an AV1 source, else the last error line
// ffmpeg printed, else "The conversion failed.".
std::string conversion_error_text(const std::vector<std::string>& tail, const MediaInfo& media);

// "Converting in N parts<suffix>" or "Converting<suffix>".
std::string stage_base(unsigned parts, std::string_view suffix);

}  // namespace kivo::convert
