#include "convert/encoder_args.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace kivo::convert {
namespace {

const std::array<HardwareEncoder, 3>& candidates() {
  static const std::array<HardwareEncoder, 3> table = {{
      {"nvenc", " on the graphics card (NVIDIA NVENC)", "h264_nvenc", {"-c:v", "h264_nvenc"}, false},
      {"qsv", " on the graphics card (Intel Quick Sync)", "h264_qsv", {"-c:v", "h264_qsv", "-low_power", "1"}, false},
      {"vaapi", " on the graphics card (VA-API)", "h264_vaapi", {"-c:v", "h264_vaapi"}, true},
  }};
  return table;
}

const HardwareEncoder* find_encoder(std::string_view name) {
  for (const auto& e : candidates())
    if (e.name == name) return &e;
  return nullptr;
}

bool is_h264_preset(std::string_view id) {
  return id == "mp4_720" || id == "mp4_480" || id == "small16" || id == "small100";
}

// Size presets: what the whole file may hold, what its sound takes, the tallest picture.
struct SizePreset {
  std::string_view id;
  double budget_kbit;  // the size in MB x 8000 x 0.9, leaving room for the container
  double sound_kbps;
  std::uint32_t top_height;
};
constexpr std::array<SizePreset, 2> kSizePresets = {{
    {"small16", 115'200, 96, 720},
    {"small100", 720'000, 128, 1080},
}};

// The height a bit rate can carry well: the first row the rate reaches.
struct HeightStep {
  double min_kbps;
  std::uint32_t height;  // 0: the preset's top height
};
constexpr std::array<HeightStep, 5> kHeightSteps = {{{2500, 0}, {1400, 720}, {700, 480}, {350, 360}, {0, 240}}};

// "mp4" keeps roughly the source's quality: its bit rate follows the source's height.
struct HeightRate {
  std::uint32_t min_height;
  std::string_view rate;
};
constexpr std::array<HeightRate, 6> kMp4Rates = {
    {{2000, "20M"}, {1400, "12M"}, {1000, "6M"}, {700, "3M"}, {450, "1500k"}, {0, "1M"}}};

std::string video_bitrate(const ConversionPreset& preset, const MediaInfo& media) {
  if (auto budget = size_preset_bitrate(preset, media)) return fmt::format("{}k", budget->kbps);
  if (preset.id == "mp4_720") return "2500k";
  if (preset.id == "mp4_480") return "1200k";
  for (const auto& row : kMp4Rates)
    if (media.height >= row.min_height) return std::string(row.rate);
  return "1M";
}

}  // namespace

std::span<const HardwareEncoder> hardware_encoders() { return candidates(); }

bool can_copy_streams(const ConversionPreset& preset, const MediaInfo& media) {
  if (preset.id == "mkv") return true;
  return preset.id == "mp4" && media.video == "h264" &&
         (media.audio.empty() || media.audio == "aac" || media.audio == "mp3");
}

bool needs_video_encode(const ConversionPreset& preset, const MediaInfo& media) {
  if (is_h264_preset(preset.id)) return true;
  return preset.id == "mp4" && !can_copy_streams(preset, media);
}

std::string stage_suffix(const ConversionPreset& preset, const MediaInfo& media, unsigned level,
                         const EncoderChoice& encoder) {
  // Only level 0 runs on the graphics card; every other level encodes on the processor.
  if (level != 0 || !needs_video_encode(preset, media)) return "";
  const HardwareEncoder* hw = find_encoder(encoder.name);
  return hw ? std::string(hw->stage_suffix) : "";
}

Args hwaccel_args(const ConversionPreset& preset, const MediaInfo& media, unsigned level, const EncoderChoice& encoder) {
  // Decoding stays in software: only VA-API needs its device named before the input.
  if (level == 0 && encoder.name == "vaapi" && !encoder.device.empty() && needs_video_encode(preset, media))
    return {"-vaapi_device", encoder.device};
  return {};
}

std::optional<SizeBudget> size_preset_bitrate(const ConversionPreset& preset, const MediaInfo& media) {
  auto row = std::find_if(kSizePresets.begin(), kSizePresets.end(), [&](const SizePreset& p) { return p.id == preset.id; });
  if (row == kSizePresets.end()) return std::nullopt;
  const double seconds = std::max(media.duration, 1.0);
  const double kbps = std::max(row->budget_kbit / seconds - row->sound_kbps, 100.0);
  SizeBudget budget;
  for (const auto& step : kHeightSteps)
    if (kbps >= step.min_kbps) {
      budget.height_limit = step.height == 0 ? row->top_height : step.height;
      break;
    }
  budget.kbps = static_cast<std::uint32_t>(std::min(kbps, 8000.0));
  return budget;
}

Downscale downscale_target(const ConversionPreset& preset, const MediaInfo& media) {
  std::uint32_t target = 0;
  if (preset.id == "mp4_720") target = 720;
  else if (preset.id == "mp4_480") target = 480;
  else if (auto budget = size_preset_bitrate(preset, media)) target = budget->height_limit;
  if (target == 0) return {};
  // An unknown height (0) wraps round to the largest value: such a source is scaled too.
  return {static_cast<std::uint32_t>(media.height - 1u) >= target, target};
}

void scale_filter_args(const Downscale& downscale, Args& args) {
  if (!downscale.needed) return;
  args.push_back("-vf");
  args.push_back(fmt::format("scale=-2:{}:flags=fast_bilinear", downscale.height));
}

Args video_encoder_args(const ConversionPreset& preset, const MediaInfo& media, unsigned level,
                        const EncoderChoice& encoder) {
  const std::string rate = video_bitrate(preset, media);
  const Downscale scale = downscale_target(preset, media);
  Args args;
  if (level == 0 && encoder.name == "nvenc") {
    scale_filter_args(scale, args);
    args.insert(args.end(), {"-c:v", "h264_nvenc", "-preset", "p2", "-b:v", rate, "-pix_fmt", "nv12"});
  } else if (level == 0 && encoder.name == "qsv") {
    scale_filter_args(scale, args);
    args.insert(args.end(), {"-c:v", "h264_qsv", "-preset", "veryfast", "-low_power", "1", "-b:v", rate, "-pix_fmt", "nv12"});
  } else if (level == 0 && encoder.name == "vaapi") {
    // The picture is uploaded to the graphics card after the software scale.
    std::string chain = scale.needed ? fmt::format("scale=-2:{}:flags=fast_bilinear,", scale.height) : "";
    args.insert(args.end(), {"-vf", chain + "format=nv12,hwupload", "-c:v", "h264_vaapi", "-b:v", rate});
  } else if (level <= 2) {
    scale_filter_args(scale, args);
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-b:v", rate, "-pix_fmt", "yuv420p"});
  } else {
    scale_filter_args(scale, args);
    args.insert(args.end(), {"-c:v", "mpeg4", "-q:v", "3"});
  }

  if (auto budget = size_preset_bitrate(preset, media)) {
    const std::uint32_t k = budget->kbps;
    auto quality = std::find(args.begin(), args.end(), "-q:v");
    if (quality != args.end() && quality + 1 != args.end()) {
      *quality = "-b:v";
      *(quality + 1) = fmt::format("{}k", k);
    } else {
      // Keeps the file inside its size: the rate may only briefly rise above the target.
      args.insert(args.end(), {"-maxrate", fmt::format("{}k", k * 11 / 10), "-bufsize", fmt::format("{}k", 2 * k)});
    }
  }
  return args;
}

Args audio_encoder_args(const ConversionPreset& preset, const MediaInfo& media) {
  if (preset.id == "small16") return {"-c:a", "aac", "-b:a", "96k"};
  if (preset.id == "small100") return {"-c:a", "aac", "-b:a", "128k"};
  if (preset.id == "mp4") {
    if (media.audio == "aac") return {"-c:a", "copy"};
    return {"-c:a", "aac", "-b:a", "192k"};
  }
  return {"-c:a", "aac", "-b:a", "128k"};
}

}  // namespace kivo::convert
