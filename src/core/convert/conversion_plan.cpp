#include "convert/conversion_plan.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <optional>

#include "convert/kept_sound.h"
#include "text/sections.h"
#include "text/unicode.h"

namespace kivo::convert {
namespace {

constexpr double kGifSeconds = 10;
constexpr double kPartsFrom = 20;     // shorter sources are encoded in one piece
constexpr double kSecondsPerPart = 10;
constexpr unsigned kMostParts = 4;
// A length this close to the whole duration is the whole source: no "-t".
constexpr double kWholeSlack = 0.05;

std::string seconds(double s) { return fmt::format("{:.3f}", s); }
std::string milliseconds(long long ms) { return fmt::format("{}.{:03}", ms / 1000, ms % 1000); }

Args progress_to(const std::filesystem::path& output) {
  return {"-progress", "pipe:1", "-nostats", media_path_arg(output)};
}

void append(Args& to, const Args& more) { to.insert(to.end(), more.begin(), more.end()); }

// A software encoder left to itself starts threads for every processor and more. Parts side by
// side would each do so: the crowd of threads costs processor time in switching and starves the
// sound track's encoder (one thread, about as long as a part), which then ends last, alone, with
// the processors idle. So each part gets its share of the processors, and runs a little below
// the sound track's priority, which then keeps a processor of its own.
bool shares_processors(const AttemptInputs& in) {
  return in.level != 0 && in.processors != 0;  // a graphics card encodes on its own
}
constexpr int kPartNiceness = 3;

// The filters that make part `i` hold each frame of its stretch once, `length` seconds from its
// seek point ("" for none). With the seek before the input, ffmpeg measures a "-t" from the first
// frame after the seek point, not from the point itself: where a part starts between two frames,
// it would also take the next part's first frame. "trim" cuts at the stretch's end instead. And
// every part after the first starts its own timeline at its first frame: a constant-rate encoder
// would fill the gap before it with that frame once more, and the concat reader would count the
// gap into the part's length.
std::string part_filters(unsigned i, std::optional<std::string> length) {
  std::string chain;
  if (length) chain = "trim=end=" + *length;
  if (i > 0) chain += std::string(chain.empty() ? "" : ",") + "setpts=PTS-STARTPTS";
  return chain;
}

// `video` (encoder arguments) with `chain` run ahead of its own filters.
Args with_filters_first(Args video, const std::string& chain) {
  if (chain.empty()) return video;
  auto vf = std::find(video.begin(), video.end(), "-vf");
  if (vf != video.end() && vf + 1 != video.end()) {
    *(vf + 1) = chain + "," + *(vf + 1);
    return video;
  }
  video.insert(video.begin(), {"-vf", chain});
  return video;
}

std::string gif_filter(const MediaInfo& media) {
  const std::uint32_t width = media.width == 0 ? 480 : std::min<std::uint32_t>(media.width, 480);
  return fmt::format(
      "fps=12,scale={}:-2:flags=lanczos,split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse=dither=bayer:"
      "bayer_scale=4",
      width);
}

// The video stream the facts describe: a cover picture stored ahead of it is left out.
std::string video_map(const MediaInfo& media) { return fmt::format("0:v:{}", media.video_stream); }

// The arguments that make the preset's output from the whole input.
Args preset_args(const AttemptInputs& in) {
  const ConversionPreset& p = *in.preset;
  const std::string_view id = p.id;
  const std::string video = video_map(in.media);
  if (needs_video_encode(p, in.media)) {
    Args a = {"-map", video, "-map", "0:a:0?"};
    append(a, video_encoder_args(p, in.media, in.level, in.encoder));
    append(a, audio_encoder_args(p, in.media));
    append(a, {"-movflags", "+faststart"});
    return a;
  }
  if (id == "mp4") return {"-map", video, "-map", "0:a?", "-c", "copy", "-movflags", "+faststart"};
  if (id == "gif") return {"-map", video, "-an", "-vf", gif_filter(in.media), "-loop", "0", "-f", "gif"};
  if (id == "3gp")
    return {"-map", video, "-map", "0:a:0?", "-vf",
            "fps=15,scale=176:144:force_original_aspect_ratio=decrease:flags=fast_bilinear,pad=176:144:(ow-iw)/2:(oh-ih)/"
            "2,setsar=1",
            "-c:v", "h263", "-b:v", "200k", "-c:a", "aac", "-ac", "1", "-ar", "22050", "-b:a", "32k", "-f", "3gp"};
  if (id == "avi")
    return {"-map", video, "-map", "0:a:0?", "-c:v", "mpeg4", "-vtag", "xvid", "-q:v", "4",
            "-c:a", "libmp3lame", "-b:a", "192k"};
  if (id == "mkv") return {"-map", "0", "-c", "copy"};
  if (id.starts_with("mp3_"))
    return {"-vn", "-map", "0:a:0", "-c:a", "libmp3lame", "-b:a", std::string(id.substr(4)) + "k"};
  if (id == "m4a") {
    if (in.media.audio == "aac") return {"-vn", "-map", "0:a:0", "-c:a", "copy"};
    return {"-vn", "-map", "0:a:0", "-c:a", "aac", "-b:a", "192k"};
  }
  if (id == "wav") return {"-vn", "-map", "0:a:0", "-c:a", "pcm_s16le"};
  return {"-vn", "-map", "0:a:0", "-c:a", "flac"};
}

}  // namespace

Span span_to_convert(std::string_view section, double duration, std::string_view preset_id) {
  Span span;
  auto asked = text::parse_section(section);
  if (asked && std::isfinite(asked->second) && (duration <= 0 || asked->first < duration)) {
    const double end = duration > 0 ? std::min(asked->second, duration) : asked->second;
    span.start = asked->first;
    span.length = end - span.start;
    if (span.start > 0) {
      span.seek = span.limit = true;
    } else {
      // With the duration unknown the section's end still counts: the name says it is a part.
      span.limit = span.length > 0 && (duration <= 0 || span.length < duration - kWholeSlack);
    }
    return span;
  }
  span.length = duration;
  if (preset_id == "gif") span.length = duration <= 0 ? kGifSeconds : std::min(duration, kGifSeconds);
  span.limit = span.length > 0 && span.length < duration - kWholeSlack;
  return span;
}

unsigned part_count(double length, bool encodes_video, unsigned level, unsigned processors) {
  if (!encodes_video || !(length >= kPartsFrom)) return 1;
  if (level == 0) return 2;  // a graphics card runs two encodes well; more only queue up
  const unsigned by_length = std::max(static_cast<unsigned>(std::ceil(length / kSecondsPerPart)), 2u);
  const unsigned by_processors = processors >= 3 ? processors : processors >= 1 ? 2 : kMostParts;
  return std::min({by_length, by_processors, kMostParts});
}

unsigned attempt_level(unsigned job_level, const EncoderChoice& encoder) {
  if (job_level == 0 && encoder.name == kNoHardwareEncoder) return 1;
  return std::min(job_level, 3u);
}

Args ffmpeg_prefix() { return {"-hide_banner", "-nostdin", "-y", "-loglevel", "error"}; }

std::string part_file_name(unsigned i) { return fmt::format("part{}.mp4", i); }

std::vector<FfmpegStep> conversion_steps(const AttemptInputs& in) {
  const Args hwaccel = hwaccel_args(*in.preset, in.media, in.level, in.encoder);
  const std::string source = media_path_arg(in.source);
  std::vector<FfmpegStep> steps;
  if (in.parts <= 1) {
    FfmpegStep step;
    append(step.args, hwaccel);
    if (in.span.seek) append(step.args, {"-ss", seconds(in.span.start)});
    if (in.span.limit) append(step.args, {"-t", seconds(in.span.length)});
    append(step.args, {"-i", source});
    append(step.args, preset_args(in));
    append(step.args, progress_to(in.temp_dir / in.output_name));
    step.seconds = in.span.length;
    steps.push_back(std::move(step));
    return steps;
  }

  // The stretches meet at whole milliseconds, the precision the commands carry, so that each
  // part ends exactly where the next one starts.
  const double segment = in.span.length / in.parts;
  auto boundary_ms = [&](unsigned i) { return std::llround((in.span.start + i * segment) * 1000); };
  Args video = video_encoder_args(*in.preset, in.media, in.level, in.encoder);
  if (shares_processors(in)) append(video, {"-threads", std::to_string((in.processors + in.parts - 1) / in.parts)});
  for (unsigned i = 0; i < in.parts; ++i) {
    FfmpegStep step;
    if (shares_processors(in)) step.niceness = kPartNiceness;
    const bool last = i + 1 == in.parts;
    const std::optional<std::string> length = !last || in.span.limit
        ? std::optional(milliseconds(boundary_ms(i + 1) - boundary_ms(i)))
        : std::nullopt;
    step.seconds = last ? in.span.length - i * segment : segment;
    append(step.args, hwaccel);
    append(step.args, {"-ss", milliseconds(boundary_ms(i))});
    if (length) append(step.args, {"-t", *length});
    append(step.args, {"-i", source, "-map", video_map(in.media), "-an"});
    append(step.args, with_filters_first(video, part_filters(i, length)));
    append(step.args, progress_to(in.temp_dir / part_file_name(i)));
    steps.push_back(std::move(step));
  }
  if (!in.media.audio.empty()) {
    FfmpegStep sound;
    sound.sound_track = true;
    sound.seconds = in.span.length;
    if (in.span.seek) append(sound.args, {"-ss", seconds(in.span.start)});
    if (in.span.limit) append(sound.args, {"-t", seconds(in.span.length)});
    append(sound.args, {"-i", source, "-map", "0:a:0", "-vn"});
    append(sound.args, audio_encoder_args(*in.preset, in.media));
    append(sound.args, progress_to(in.temp_dir / kSoundTrackName));
    steps.push_back(std::move(sound));
  }
  return steps;
}

AttemptInputs at_level(const AttemptInputs& in, unsigned level) {
  AttemptInputs next = in;
  next.level = level;
  next.parts = part_count(in.span.length, needs_video_encode(*in.preset, in.media), level, in.processors);
  return next;
}

std::optional<unsigned> next_level(const AttemptInputs& in) {
  const auto failed = conversion_steps(in);
  for (unsigned level = in.level + 1; level <= 3; ++level)
    if (conversion_steps(at_level(in, level)) != failed) return level;
  return std::nullopt;
}

Args join_args(const std::filesystem::path& temp_dir, bool with_audio, const std::string& output_name) {
  Args args = {"-f", "concat", "-safe", "0", "-i", media_path_arg(temp_dir / "parts.txt")};
  if (with_audio) append(args, {"-i", media_path_arg(temp_dir / kSoundTrackName), "-map", "0:v:0", "-map", "1:a:0"});
  append(args, {"-c", "copy", "-movflags", "+faststart", media_path_arg(temp_dir / output_name)});
  return args;
}

std::string concat_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    out += "file '";
    for (char c : name) {
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    out += "'\n";
  }
  return out;
}

std::string conversion_error_text(const std::vector<std::string>& tail, const MediaInfo& media) {
  if (media.video == "av1")
    return "This video is AV1, and this PC's graphics card can't decode AV1. Download it again with \"Prefer H.264\" "
           "on (Settings), then convert.";
  for (auto it = tail.rbegin(); it != tail.rend(); ++it)
    if (!text::is_blank(*it)) return *it;
  return "The conversion failed.";
}

std::string stage_base(unsigned parts, std::string_view suffix) {
  if (parts >= 2) return fmt::format("Converting in {} parts{}", parts, suffix);
  return fmt::format("Converting{}", suffix);
}

}  // namespace kivo::convert
