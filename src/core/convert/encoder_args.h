#pragma once
// The ffmpeg arguments that depend on the encoder level, the preset and the source: decoding,
// video encoding (bit rate, downscale, rate control) and the sound of the MP4 presets, and the
// small decisions the conversion run asks of a preset. Pure functions. Any thread.
//
// Encoder levels, simplest last: 0 the hardware encoder the probe found, 1 and 2 the software
// H.264 encoder (libx264; the two are the same here, so a retry never runs level 2 after level 1),
// 3 the basic MPEG-4 encoder. The hardware encoders are NVIDIA NVENC,
// Intel Quick Sync and VA-API (AMD and Intel graphics); "mf" names the answer when none works.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert/media_probe.h"
#include "convert/presets.h"

namespace kivo::convert {

using Args = std::vector<std::string>;

// The name the probe gives when no hardware encoder works, and the encoder of every conversion
// that does not encode H.264.
inline constexpr std::string_view kNoHardwareEncoder = "mf";

// A hardware H.264 encoder of ffmpeg, as the probe tries it.
struct HardwareEncoder {
  std::string_view name;          // "nvenc", "qsv", "vaapi"
  std::string_view stage_suffix;  // how the stage names it
  std::string_view codec;         // ffmpeg's encoder
  Args probe_args;                // the encoder's arguments for the probe's test picture
  bool needs_render_node = false; // VA-API: needs a /dev/dri render node
};

// The candidates in the order the probe tries them.
std::span<const HardwareEncoder> hardware_encoders();

// What the probe found: a hardware encoder's name (and the render node it uses), or "mf".
struct EncoderChoice {
  std::string name{kNoHardwareEncoder};
  std::string device;  // VA-API's render node; empty for the others

  bool operator==(const EncoderChoice&) const = default;
};

// The H.264 presets other than a plain stream copy encode their picture.
bool needs_video_encode(const ConversionPreset& preset, const MediaInfo& media);
// "mkv" always; "mp4" when the source is H.264 with AAC, MP3 or no sound.
bool can_copy_streams(const ConversionPreset& preset, const MediaInfo& media);

// The stage's ending: " on the graphics card (<encoder>)" when a hardware encoder runs (level 0
// of a preset that encodes H.264), else nothing.
std::string stage_suffix(const ConversionPreset& preset, const MediaInfo& media, unsigned level,
                         const EncoderChoice& encoder);

// Decoding arguments that go before the input (VA-API's device at level 0); often none.
Args hwaccel_args(const ConversionPreset& preset, const MediaInfo& media, unsigned level, const EncoderChoice& encoder);

struct SizeBudget {
  std::uint32_t height_limit = 0;
  std::uint32_t kbps = 0;

  bool operator==(const SizeBudget&) const = default;
};
// "small16" and "small100": the bit rate that fits the size for `media.duration` seconds, and the
// picture height that suits that rate. Nothing for every other preset.
std::optional<SizeBudget> size_preset_bitrate(const ConversionPreset& preset, const MediaInfo& media);

struct Downscale {
  bool needed = false;
  std::uint32_t height = 0;

  bool operator==(const Downscale&) const = default;
};
// The height the preset scales to, and whether this source needs it (taller, or height unknown).
Downscale downscale_target(const ConversionPreset& preset, const MediaInfo& media);
// Appends the software scale filter when a downscale is needed.
void scale_filter_args(const Downscale& downscale, Args& args);

// The video encoder's arguments for the H.264 presets.
Args video_encoder_args(const ConversionPreset& preset, const MediaInfo& media, unsigned level,
                        const EncoderChoice& encoder);
// The sound encoder's arguments for the H.264 presets.
Args audio_encoder_args(const ConversionPreset& preset, const MediaInfo& media);

}  // namespace kivo::convert
