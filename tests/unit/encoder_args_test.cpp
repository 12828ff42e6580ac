// The encoder tables as golden tables: for each preset, source, level and encoder, the exact
// arguments ffmpeg gets.
#include "convert/encoder_args.h"

#include <gtest/gtest.h>

namespace kivo::convert {
namespace {

// Every id passed here must be one that find_preset knows, because its result is dereferenced
// without a check.
const ConversionPreset& preset(std::string_view id) { return *find_preset(id); }

// Width is derived in integer arithmetic as height * 16 / 9, so 1080 gives 1920, 721 gives 1281
// after the fraction is dropped, and 0 gives 0. A height of 0 is how the tables spell an unknown
// source size.
MediaInfo source(std::uint32_t height, std::string video = "h264", std::string audio = "aac", double duration = 60) {
  return MediaInfo{std::move(video), std::move(audio), duration, height, height * 16 / 9};
}

// An empty choice means no hardware encoder was found. Only the VA-API choice carries a device
// path, and hwaccel_args hands that path on.
const EncoderChoice kNone{};
const EncoderChoice kNvenc{"nvenc", ""};
const EncoderChoice kQsv{"qsv", ""};
const EncoderChoice kVaapi{"vaapi", "/dev/dri/renderD128"};

TEST(EncoderArgs, VideoEncoderArgumentsByPresetLevelAndEncoder) {
  // Each row holds a label, which is printed on failure, a preset id, the probed source, the
  // fallback level, the encoder choice, and the exact video arguments.
  struct Case {
    std::string_view name, preset;
    MediaInfo media;
    unsigned level;
    EncoderChoice encoder;
    Args expected;
  };
  // Read down the rows. A scale filter appears only when the source is taller than the target or
  // of unknown height. Level 0 uses the chosen hardware encoder, levels 1 and 2 use libx264, and
  // level 3 uses mpeg4. VA-API drops -preset and -pix_fmt and instead appends format=nv12,hwupload
  // to the -vf chain after any scale. The plain mp4 rate follows the source height: 2160→20M,
  // 1440→12M, 1080→6M, 720→3M, 480→1500k, unknown→1M. On sized presets -maxrate is the rate times
  // 1.1 rounded down (1824→2006) and -bufsize is twice the rate (1824→3648).
  const std::vector<Case> cases = {
      {"720p from 1080p on NVENC", "mp4_720", source(1080), 0, kNvenc,
       {"-vf", "scale=-2:720:flags=fast_bilinear", "-c:v", "h264_nvenc", "-preset", "p2", "-b:v", "2500k", "-pix_fmt",
        "nv12"}},
      {"720p from 720p on NVENC: no scale", "mp4_720", source(720), 0, kNvenc,
       {"-c:v", "h264_nvenc", "-preset", "p2", "-b:v", "2500k", "-pix_fmt", "nv12"}},
      {"720p of unknown height is scaled", "mp4_720", source(0), 1, kNone,
       {"-vf", "scale=-2:720:flags=fast_bilinear", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "2500k",
        "-pix_fmt", "yuv420p"}},
      {"480p on Quick Sync", "mp4_480", source(1080), 0, kQsv,
       {"-vf", "scale=-2:480:flags=fast_bilinear", "-c:v", "h264_qsv", "-preset", "veryfast", "-low_power", "1",
        "-b:v", "1200k", "-pix_fmt", "nv12"}},
      {"480p on VA-API: scale, then upload", "mp4_480", source(1080), 0, kVaapi,
       {"-vf", "scale=-2:480:flags=fast_bilinear,format=nv12,hwupload", "-c:v", "h264_vaapi", "-b:v", "1200k"}},
      {"VA-API without a scale", "mp4_480", source(360), 0, kVaapi,
       {"-vf", "format=nv12,hwupload", "-c:v", "h264_vaapi", "-b:v", "1200k"}},
      {"level 2 is the software encoder too", "mp4_480", source(360), 2, kNvenc,
       {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "1200k", "-pix_fmt", "yuv420p"}},
      {"level 3 is MPEG-4", "mp4_720", source(1080), 3, kNvenc,
       {"-vf", "scale=-2:720:flags=fast_bilinear", "-c:v", "mpeg4", "-q:v", "3"}},
      {"level 0 without a hardware encoder falls back to software", "mp4_480", source(360), 0, kNone,
       {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "1200k", "-pix_fmt", "yuv420p"}},
      {"mp4 of 2160p source", "mp4", source(2160, "vp9"), 1, kNone,
       {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "20M", "-pix_fmt", "yuv420p"}},
      {"mp4 of 1440p source", "mp4", source(1440, "vp9"), 1, kNone,
       {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "12M", "-pix_fmt", "yuv420p"}},
      {"mp4 of 1080p source", "mp4", source(1080, "vp9"), 1, kNone,
       {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "6M", "-pix_fmt", "yuv420p"}},
      {"mp4 of 720p source", "mp4", source(720, "vp9"), 1, kNone,
       {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "3M", "-pix_fmt", "yuv420p"}},
      {"mp4 of 480p source", "mp4", source(480, "vp9"), 1, kNone,
       {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "1500k", "-pix_fmt", "yuv420p"}},
      {"mp4 of unknown height", "mp4", source(0, "vp9"), 1, kNone,
       {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "1M", "-pix_fmt", "yuv420p"}},
      {"small16 of 60 s on NVENC: rate held in", "small16", source(1080, "h264", "aac", 60), 0, kNvenc,
       {"-vf", "scale=-2:720:flags=fast_bilinear", "-c:v", "h264_nvenc", "-preset", "p2", "-b:v", "1824k", "-pix_fmt",
        "nv12", "-maxrate", "2006k", "-bufsize", "3648k"}},
      {"small16 of 120 s in software", "small16", source(1080, "h264", "aac", 120), 1, kNone,
       {"-vf", "scale=-2:480:flags=fast_bilinear", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "864k",
        "-pix_fmt", "yuv420p", "-maxrate", "950k", "-bufsize", "1728k"}},
      {"small100 of 300 s at level 3: the quality becomes a rate", "small100", source(1080, "h264", "aac", 300), 3,
       kNone, {"-vf", "scale=-2:720:flags=fast_bilinear", "-c:v", "mpeg4", "-b:v", "2272k"}},
  };
  // The row's label is streamed into the failure message so a broken row names itself.
  for (const auto& c : cases)
    EXPECT_EQ(video_encoder_args(preset(c.preset), c.media, c.level, c.encoder), c.expected) << c.name;
}

// A budget pairs a target height with a video rate in kilobits. The 60 s small16 row, {720, 1824},
// is the same scale=-2:720 and -b:v 1824k seen in the argument table.
TEST(EncoderArgs, SizePresetBudgets) {
  struct Case {
    std::string_view preset;
    double seconds;
    SizeBudget expected;
  };
  // As the duration grows, the height steps down and the rate shrinks. From 600 s on, small16
  // stops at 240 and 100. A duration of 0 gives {720, 8000}.
  const std::vector<Case> cases = {
      {"small16", 60, {720, 1824}},   {"small16", 120, {480, 864}},  {"small16", 300, {240, 288}},
      {"small16", 600, {240, 100}},   {"small16", 3600, {240, 100}}, {"small16", 0, {720, 8000}},
      {"small100", 120, {1080, 5872}}, {"small100", 300, {720, 2272}}, {"small100", 600, {480, 1072}},
      {"small100", 1200, {360, 472}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(size_preset_bitrate(preset(c.preset), source(1080, "h264", "aac", c.seconds)), c.expected)
        << c.preset << " " << c.seconds;
  // Presets without a size budget give an empty optional, whatever the source.
  for (auto id : {"mp4", "mp4_720", "gif", "mp3_320"})
    EXPECT_FALSE(size_preset_bitrate(preset(id), source(1080)).has_value()) << id;
}

// Each result is a flag saying whether to scale, plus a target height. One pixel above 720 already
// scales, while exactly 720 does not. For sized presets the height comes from the budget: small100
// at 120 s budgets 1080, which equals the source, so nothing is scaled. Presets that never scale
// give a default Downscale.
TEST(EncoderArgs, DownscaleTargets) {
  EXPECT_EQ(downscale_target(preset("mp4_720"), source(721)), (Downscale{true, 720}));
  EXPECT_EQ(downscale_target(preset("mp4_720"), source(720)), (Downscale{false, 720}));
  EXPECT_EQ(downscale_target(preset("mp4_720"), source(0)), (Downscale{true, 720}));
  EXPECT_EQ(downscale_target(preset("mp4_480"), source(1080)), (Downscale{true, 480}));
  EXPECT_EQ(downscale_target(preset("small16"), source(1080, "h264", "aac", 120)), (Downscale{true, 480}));
  EXPECT_EQ(downscale_target(preset("small100"), source(1080, "h264", "aac", 120)), (Downscale{false, 1080}));
  EXPECT_EQ(downscale_target(preset("mp4"), source(2160)), Downscale{});
  EXPECT_EQ(downscale_target(preset("avi"), source(2160)), Downscale{});
}

TEST(EncoderArgs, CopyOrEncode) {
  struct Case {
    std::string_view preset, video, audio;
    bool copy, encode;
  };
  // No row has copy and encode both true. gif, 3gp, avi and mp3_192 have both false, so they take
  // neither path. mp4 copies only h264 paired with aac, mp3 or no audio. mkv copies vp9 with opus.
  // Sized and fixed-height presets always encode.
  const std::vector<Case> cases = {
      {"mp4", "h264", "aac", true, false},   {"mp4", "h264", "mp3", true, false},
      {"mp4", "h264", "", true, false},      {"mp4", "h264", "opus", false, true},
      {"mp4", "vp9", "aac", false, true},    {"mp4", "av1", "", false, true},
      {"mkv", "vp9", "opus", true, false},   {"mp4_720", "h264", "aac", false, true},
      {"mp4_480", "h264", "aac", false, true}, {"small16", "h264", "aac", false, true},
      {"small100", "vp9", "opus", false, true}, {"gif", "h264", "aac", false, false},
      {"3gp", "h264", "aac", false, false},  {"avi", "h264", "aac", false, false},
      {"mp3_192", "h264", "aac", false, false},
  };
  for (const auto& c : cases) {
    // Every source here is 1280x720, so the mp4_720 row shows an encode even when no scale is
    // needed.
    const MediaInfo m{std::string(c.video), std::string(c.audio), 60, 720, 1280};
    EXPECT_EQ(can_copy_streams(preset(c.preset), m), c.copy) << c.preset << " " << c.video << "+" << c.audio;
    EXPECT_EQ(needs_video_encode(preset(c.preset), m), c.encode) << c.preset << " " << c.video << "+" << c.audio;
  }
}

// Sized presets and the fixed-height presets always re-encode audio at a set rate. mp4 copies aac
// even when the video is re-encoded (vp9 here), and turns other audio into 192k aac.
TEST(EncoderArgs, AudioEncoderArguments) {
  EXPECT_EQ(audio_encoder_args(preset("small16"), source(720)), (Args{"-c:a", "aac", "-b:a", "96k"}));
  EXPECT_EQ(audio_encoder_args(preset("small100"), source(720)), (Args{"-c:a", "aac", "-b:a", "128k"}));
  EXPECT_EQ(audio_encoder_args(preset("mp4"), source(720, "vp9", "aac")), (Args{"-c:a", "copy"}));
  EXPECT_EQ(audio_encoder_args(preset("mp4"), source(720, "h264", "opus")), (Args{"-c:a", "aac", "-b:a", "192k"}));
  EXPECT_EQ(audio_encoder_args(preset("mp4_720"), source(720)), (Args{"-c:a", "aac", "-b:a", "128k"}));
  EXPECT_EQ(audio_encoder_args(preset("mp4_480"), source(720, "h264", "aac")), (Args{"-c:a", "aac", "-b:a", "128k"}));
}

// Only a level 0 VA-API job that really encodes video gets -vaapi_device. Software levels, other
// encoders, a stream copy, gif, 3gp and audio-only presets all get nothing.
TEST(EncoderArgs, DecodingArgumentsOnlyNameTheVaapiDevice) {
  EXPECT_EQ(hwaccel_args(preset("mp4_720"), source(1080), 0, kVaapi), (Args{"-vaapi_device", "/dev/dri/renderD128"}));
  EXPECT_EQ(hwaccel_args(preset("mp4_720"), source(1080), 1, kVaapi), Args{});
  EXPECT_EQ(hwaccel_args(preset("mp4_720"), source(1080), 0, kNvenc), Args{});
  EXPECT_EQ(hwaccel_args(preset("mp4_720"), source(1080), 0, kQsv), Args{});
  EXPECT_EQ(hwaccel_args(preset("mp4"), source(1080, "h264", "aac"), 0, kVaapi), Args{});  // a stream copy
  EXPECT_EQ(hwaccel_args(preset("gif"), source(1080, "av1"), 0, kVaapi), Args{});
  EXPECT_EQ(hwaccel_args(preset("3gp"), source(1080), 0, kVaapi), Args{});
  EXPECT_EQ(hwaccel_args(preset("mp3_192"), source(1080), 0, kVaapi), Args{});
}

TEST(EncoderArgs, StageSuffixes) {
  // A vp9/opus source forces an encode for mp4_720, so only the level and the encoder decide the
  // suffix.
  const MediaInfo video = source(1080, "vp9", "opus");
  // A suffix appears only at level 0 with a hardware encoder, and each encoder carries its own
  // label. Every software level, every copy and every non-encoding preset gives an empty string.
  EXPECT_EQ(stage_suffix(preset("mp4_720"), video, 0, kNvenc), " on the graphics card (NVIDIA NVENC)");
  EXPECT_EQ(stage_suffix(preset("mp4_720"), video, 0, kQsv), " on the graphics card (Intel Quick Sync)");
  EXPECT_EQ(stage_suffix(preset("mp4_720"), video, 0, kVaapi), " on the graphics card (VA-API)");
  EXPECT_EQ(stage_suffix(preset("mp4_720"), video, 1, kNone), "") << "the processor encodes";
  EXPECT_EQ(stage_suffix(preset("mp4_720"), video, 1, kNvenc), "");
  EXPECT_EQ(stage_suffix(preset("mp4_720"), video, 2, kNone), "");
  EXPECT_EQ(stage_suffix(preset("mp4_720"), video, 3, kNone), "");
  EXPECT_EQ(stage_suffix(preset("mp4"), source(1080, "h264", "aac"), 1, kNone), "");  // a copy
  EXPECT_EQ(stage_suffix(preset("avi"), video, 1, kNone), "");
}

TEST(EncoderArgs, ProbeCandidatesInOrder) {
  std::vector<std::string_view> names;
  // The test pins the order in which hardware_encoders lists its entries, not just which entries
  // are present.
  for (const auto& e : hardware_encoders()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"nvenc", "qsv", "vaapi"}));
}

}  // namespace
}  // namespace kivo::convert
