// What one conversion attempt runs: the span, the parts, every command line, the join and the
// failure message.
#include "convert/conversion_plan.h"

#include <algorithm>
#include <optional>
#include <gtest/gtest.h>

namespace kivo::convert {
namespace {

// The default choice, no hardware encoder; attempt_level treats it differently from kNvenc.
const EncoderChoice kNone{};
const EncoderChoice kNvenc{"nvenc", ""};

TEST(ConversionPlan, SpanToConvert) {
  struct Case {
    std::string_view name, section;
    double duration;
    std::string_view preset;
    Span expected;
  };
  // Span is start, length and two flags. The first flag is set only when the start is past zero,
  // the second only when the span stops before the known end or a section bounds it. A section is
  // clipped to the duration, so 30-90 of 60 gives 30 s. A section starting past the end, an
  // unreadable one, or one ending at "inf" gives the whole file. A GIF is held to ten seconds,
  // without the second flag when the duration is unknown.
  const std::vector<Case> cases = {
      {"whole file", "", 60, "mp4", {0, 60, false, false}},
      {"section inside", "30-45", 60, "mp4", {30, 15, true, true}},
      {"section from the start", "0-45", 60, "mp4", {0, 45, false, true}},
      {"section covering everything", "0-60", 60, "mp4", {0, 60, false, false}},
      {"section ending past the end", "30-90", 60, "mp4", {30, 30, true, true}},
      {"section starting past the end: whole file", "70-80", 60, "mp4", {0, 60, false, false}},
      {"section that does not read: whole file", "abc", 60, "mp4", {0, 60, false, false}},
      {"unknown duration, no section: no limit", "", 0, "mp4", {0, 0, false, false}},
      {"unknown duration keeps a section", "80-165", 0, "mp4", {80, 85, true, true}},
      {"unknown duration keeps a section from the start", "0-45", 0, "mp4", {0, 45, false, true}},
      {"short gif: whole", "", 4, "gif", {0, 4, false, false}},
      {"long gif: ten seconds", "", 95, "gif", {0, 10, false, true}},
      {"gif of unknown duration is not cut", "", 0, "gif", {0, 10, false, false}},
      {"gif with a section", "20-30", 95, "gif", {20, 10, true, true}},
      {"endless section end does not count", "0-inf", 60, "mp4", {0, 60, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(span_to_convert(c.section, c.duration, c.preset), c.expected) << c.name;
}

TEST(ConversionPlan, PartCount) {
  struct Case {
    double length;
    bool video;
    unsigned level, processors, expected;
  };
  // Audio-only work, a zero length and 19.9 s stay in one part, while 20 s gives two. At 95 s,
  // level 1 gives 4 parts and level 0 gives 2. Few processors lower the count, so 3 processors
  // give 3, but 1 or 2 still give 2. Zero processors gives the full 4.
  const std::vector<Case> cases = {
      {95, true, 1, 8, 4},   {95, true, 0, 8, 2},  {19.9, true, 1, 8, 1}, {20, true, 1, 8, 2},
      {25, true, 2, 8, 3},   {95, true, 3, 3, 3},  {95, true, 1, 2, 2},   {95, true, 1, 1, 2},
      {95, true, 1, 0, 4},   {95, false, 1, 8, 1}, {0, true, 1, 8, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(part_count(c.length, c.video, c.level, c.processors), c.expected)
        << c.length << " s, level " << c.level << ", " << c.processors << " processors";
}

TEST(ConversionPlan, AttemptLevel) {
  // A first attempt starts at level 0 only with a hardware encoder, otherwise at 1. Levels 1 and 2
  // are kept as given, and 7 is held at 3.
  EXPECT_EQ(attempt_level(0, kNone), 1u);
  EXPECT_EQ(attempt_level(0, kNvenc), 0u);
  EXPECT_EQ(attempt_level(1, kNone), 1u);
  EXPECT_EQ(attempt_level(2, kNvenc), 2u);
  EXPECT_EQ(attempt_level(7, kNone), 3u);
}

// Builds the inputs every plan test shares. The source begins with "-" and holds "concat:", so the
// expected "file:" prefix shows ffmpeg takes it as a plain file, never as an option or a protocol.
AttemptInputs inputs(std::string_view preset, MediaInfo media, Span span, unsigned level, unsigned parts) {
  AttemptInputs in;
  in.preset = find_preset(preset);
  in.media = std::move(media);
  in.span = span;
  in.level = level;
  in.parts = parts;
  in.source = "/media/-clip concat:a.mkv";
  in.temp_dir = "/media/.kivo-temp/j1";
  in.output_name = "out.mp4";
  return in;
}

TEST(ConversionPlan, OnePartAudio) {
  auto in = inputs("mp3_192", {"", "opus", 60, 0, 0}, {30, 15, true, true}, 1, 1);
  in.output_name = "song (192k).mp3";
  const auto steps = conversion_steps(in);
  ASSERT_EQ(steps.size(), 1u);
  // The section's start goes in -ss and its length in -t, both before -i and with three decimals.
  // The output keeps its final name inside the temporary folder, and seconds is the 15-second span
  // that progress is measured against.
  EXPECT_EQ(steps[0].args, (Args{"-ss", "30.000", "-t", "15.000", "-i", "file:/media/-clip concat:a.mkv", "-vn", "-map",
                                 "0:a:0", "-c:a", "libmp3lame", "-b:a", "192k", "-progress", "pipe:1", "-nostats",
                                 "file:/media/.kivo-temp/j1/song (192k).mp3"}));
  EXPECT_EQ(steps[0].seconds, 15);
}

TEST(ConversionPlan, PresetArgumentsForOnePart) {
  const MediaInfo vp9{"vp9", "opus", 60, 1080, 1920};
  struct Case {
    std::string_view preset;
    MediaInfo media;
    Args expected;  // between the input and the progress arguments
  };
  // An h264 source with aac sound is copied, while vp9 is re-encoded. The gif width follows the
  // source width, capped at 480, so 1920 gives 480 and 320 stays 320. m4a copies aac sound but
  // encodes opus sound. Only the copying mp4 maps every sound track, with "0:a?".
  const std::vector<Case> cases = {
      {"mp4", {"h264", "aac", 60, 720, 1280}, {"-map", "0:v:0", "-map", "0:a?", "-c", "copy", "-movflags", "+faststart"}},
      {"mp4_720", vp9,
       {"-map", "0:v:0", "-map", "0:a:0?", "-vf", "scale=-2:720:flags=fast_bilinear", "-c:v", "libx264", "-preset",
        "veryfast", "-b:v", "2500k", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"}},
      {"gif", vp9,
       {"-map", "0:v:0", "-an", "-vf",
        "fps=12,scale=480:-2:flags=lanczos,split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse=dither=bayer:"
        "bayer_scale=4",
        "-loop", "0", "-f", "gif"}},
      {"gif", {"vp9", "", 60, 240, 320},
       {"-map", "0:v:0", "-an", "-vf",
        "fps=12,scale=320:-2:flags=lanczos,split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse=dither=bayer:"
        "bayer_scale=4",
        "-loop", "0", "-f", "gif"}},
      {"3gp", vp9,
       {"-map", "0:v:0", "-map", "0:a:0?", "-vf",
        "fps=15,scale=176:144:force_original_aspect_ratio=decrease:flags=fast_bilinear,pad=176:144:(ow-iw)/2:(oh-ih)/2,"
        "setsar=1",
        "-c:v", "h263", "-b:v", "200k", "-c:a", "aac", "-ac", "1", "-ar", "22050", "-b:a", "32k", "-f", "3gp"}},
      {"avi", vp9,
       {"-map", "0:v:0", "-map", "0:a:0?", "-c:v", "mpeg4", "-vtag", "xvid", "-q:v", "4", "-c:a", "libmp3lame", "-b:a",
        "192k"}},
      {"mkv", vp9, {"-map", "0", "-c", "copy"}},
      {"mp3_320", vp9, {"-vn", "-map", "0:a:0", "-c:a", "libmp3lame", "-b:a", "320k"}},
      {"mp3_128", vp9, {"-vn", "-map", "0:a:0", "-c:a", "libmp3lame", "-b:a", "128k"}},
      {"m4a", {"h264", "aac", 60, 720, 1280}, {"-vn", "-map", "0:a:0", "-c:a", "copy"}},
      {"m4a", vp9, {"-vn", "-map", "0:a:0", "-c:a", "aac", "-b:a", "192k"}},
      {"wav", vp9, {"-vn", "-map", "0:a:0", "-c:a", "pcm_s16le"}},
      {"flac", vp9, {"-vn", "-map", "0:a:0", "-c:a", "flac"}},
  };
  for (const auto& c : cases) {
    // The span is the whole 60 s, so neither -ss nor -t appears. Each preset's arguments sit
    // between the input and the progress arguments.
    const auto steps = conversion_steps(inputs(c.preset, c.media, {0, 60, false, false}, 1, 1));
    ASSERT_EQ(steps.size(), 1u) << c.preset;
    Args expected = {"-i", "file:/media/-clip concat:a.mkv"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    expected.insert(expected.end(), {"-progress", "pipe:1", "-nostats", "file:/media/.kivo-temp/j1/out.mp4"});
    EXPECT_EQ(steps[0].args, expected) << c.preset;
  }
}

// Each run reports its progress and the seconds it writes, by which its progress is measured;
// each part cuts its stretch by "trim" and the parts after the first start their own timeline.
TEST(ConversionPlan, FourPartsWithTheSoundApart) {
  const MediaInfo media{"vp9", "opus", 95, 1080, 1920};
  // 95 s in 4 parts is 23.75 s each. The first three stop with -t and a trim at 23.750, the last
  // runs to the end, and every part after the first resets its timestamps.
  auto in = inputs("mp4_720", media, span_to_convert("", 95, "mp4_720"), 1, 4);
  in.processors = 8;
  const auto steps = conversion_steps(in);
  // Four video parts drop sound with -an. A fifth step encodes the first sound track over all 95 s
  // into audio.m4a.
  ASSERT_EQ(steps.size(), 5u);
  // 8 processors shared by 4 software parts give 2 threads each.
  const Args encoder = {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "2500k", "-pix_fmt", "yuv420p", "-threads", "2"};
  const char* seeks[] = {"0.000", "23.750", "47.500", "71.250"};
  const char* filters[] = {"trim=end=23.750,", "trim=end=23.750,setpts=PTS-STARTPTS,",
                           "trim=end=23.750,setpts=PTS-STARTPTS,", "setpts=PTS-STARTPTS,"};
  for (unsigned i = 0; i < 4; ++i) {
    Args expected = {"-ss", seeks[i]};
    if (i < 3) expected.insert(expected.end(), {"-t", "23.750"});
    expected.insert(expected.end(), {"-i", "file:/media/-clip concat:a.mkv", "-map", "0:v:0", "-an", "-vf",
                                     std::string(filters[i]) + "scale=-2:720:flags=fast_bilinear"});
    expected.insert(expected.end(), encoder.begin(), encoder.end());
    expected.insert(expected.end(), {"-progress", "pipe:1", "-nostats",
                                     "file:/media/.kivo-temp/j1/part" + std::to_string(i) + ".mp4"});
    EXPECT_EQ(steps[i].args, expected) << "part " << i;
    EXPECT_EQ(steps[i].seconds, 23.75) << "part " << i;
    EXPECT_FALSE(steps[i].sound_track);
  }
  EXPECT_EQ(steps[4].args, (Args{"-i", "file:/media/-clip concat:a.mkv", "-map", "0:a:0", "-vn", "-c:a", "aac", "-b:a",
                                 "128k", "-progress", "pipe:1", "-nostats", "file:/media/.kivo-temp/j1/audio.m4a"}));
  EXPECT_EQ(steps[4].seconds, 95);
  EXPECT_TRUE(steps[4].sound_track);
}

// However the length divides, each part's stretch ends at the millisecond the next one's starts:
// no frame of the source falls between two parts or into both.
TEST(ConversionPlan, EachPartEndsWhereTheNextStarts) {
  struct Case {
    std::string_view section;
    double duration;
    unsigned parts;
    std::vector<std::string> seeks, lengths;  // "" for a part that runs to the source's end
  };
  // 31.4 s in 3 parts starts at 0, 10.467 and 20.933. Lengths are differences of the rounded
  // starts, 10.467 then 10.466, so neighbouring parts meet exactly. In section 10.1-41.2 the last
  // part is limited too, ending at 30.833 + 10.367 = 41.200, because the section ends before the
  // source.
  const std::vector<Case> cases = {
      {"", 31.4, 3, {"0.000", "10.467", "20.933"}, {"10.467", "10.466", ""}},
      {"80-165", 300, 2, {"80.000", "122.500"}, {"42.500", "42.500"}},
      {"10.1-41.2", 60, 3, {"10.100", "20.467", "30.833"}, {"10.367", "10.366", "10.367"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section.empty() ? "whole" : c.section);
    const MediaInfo silent{"h264", "", c.duration, 120, 160};
    const auto steps =
        conversion_steps(inputs("mp4_480", silent, span_to_convert(c.section, c.duration, "mp4_480"), 1, c.parts));
    ASSERT_EQ(steps.size(), c.parts);
    for (unsigned i = 0; i < c.parts; ++i) {
      const Args& a = steps[i].args;
      // Each part's command opens with -ss, so a[1] is its start.
      EXPECT_EQ(a[1], c.seeks[i]) << "part " << i;
      std::string chain;
      if (!c.lengths[i].empty()) {
        EXPECT_EQ(Args(a.begin() + 2, a.begin() + 4), (Args{"-t", c.lengths[i]})) << "part " << i;
        chain = "trim=end=" + c.lengths[i];
      } else {
        EXPECT_EQ(std::find(a.begin(), a.end(), "-t"), a.end()) << "part " << i;
      }
      // The expected chain is a trim for a limited part, then setpts for every part after the
      // first, joined by a comma.
      if (i > 0) chain += std::string(chain.empty() ? "" : ",") + "setpts=PTS-STARTPTS";
      const auto vf = std::find(a.begin(), a.end(), "-vf");
      ASSERT_NE(vf, a.end()) << "part " << i;
      EXPECT_EQ(*(vf + 1), chain) << "part " << i;
    }
  }
}

TEST(ConversionPlan, PartsOfASectionLimitTheLastPartAndTheSound) {
  const MediaInfo media{"vp9", "", 300, 1080, 1920};
  // Two parts of 42.5 s cover 80-165 of 300 s; the last part is limited as well, because the
  // section stops short of the source's end.
  const auto steps = conversion_steps(inputs("mp4_480", media, span_to_convert("80-165", 300, "mp4_480"), 0, 2));
  ASSERT_EQ(steps.size(), 2u);  // no sound track, no sound step
  EXPECT_EQ(Args(steps[0].args.begin(), steps[0].args.begin() + 4), (Args{"-ss", "80.000", "-t", "42.500"}));
  EXPECT_EQ(Args(steps[1].args.begin(), steps[1].args.begin() + 4), (Args{"-ss", "122.500", "-t", "42.500"}));
}

TEST(ConversionPlan, SoftwarePartsShareTheProcessors) {
  const MediaInfo media{"vp9", "opus", 300, 1080, 1920};
  struct Case {
    unsigned level, parts, processors;
    std::optional<std::string> threads;  // none: ffmpeg picks
  };
  // 4 parts get 2 threads from 8 processors and from 6. 2 parts on 2 processors, or 3 on 3, get 1
  // thread. With 0 processors, or at level 0 on a hardware encoder, no -threads is passed.
  const std::vector<Case> cases = {
      {1, 4, 8, "2"}, {2, 4, 6, "2"}, {1, 2, 2, "1"}, {3, 3, 3, "1"}, {1, 4, 0, std::nullopt}, {0, 2, 8, std::nullopt},
  };
  for (const auto& c : cases) {
    auto in = inputs("mp4_480", media, span_to_convert("", 300, "mp4_480"), c.level, c.parts);
    in.processors = c.processors;
    in.encoder = c.level == 0 ? kNvenc : kNone;
    for (const auto& step : conversion_steps(in)) {
      const auto flag = std::find(step.args.begin(), step.args.end(), "-threads");
      if (step.sound_track || !c.threads) {
        EXPECT_EQ(flag, step.args.end()) << "level " << c.level << ", " << c.processors << " processors";
      } else {
        ASSERT_NE(flag, step.args.end()) << "level " << c.level << ", " << c.processors << " processors";
        EXPECT_EQ(*(flag + 1), *c.threads) << "level " << c.level << ", " << c.processors << " processors";
      }
      // The sound track, one thread, keeps a processor before the parts.
      EXPECT_EQ(step.niceness, !step.sound_track && c.threads ? 3 : 0) << "level " << c.level;
    }
  }
}

// A cover picture stored as the first video stream is not what the user converts: every command,
// each part included, takes the stream the facts describe.
TEST(ConversionPlan, EveryCommandTakesTheChosenVideoStream) {
  struct Case {
    std::string_view preset;
    MediaInfo media;
    unsigned parts;
  };
  // The sixth MediaInfo field is the index of the video stream to take. Each case expects one such
  // map per part, every one with that index, and none in the sound step.
  const std::vector<Case> cases = {
      {"mp4", {"h264", "aac", 60, 720, 1280, 1}, 1}, {"mp4", {"vp9", "opus", 60, 720, 1280, 1}, 1},
      {"mp4_720", {"vp9", "opus", 60, 1080, 1920, 1}, 1}, {"mp4_720", {"vp9", "opus", 60, 1080, 1920, 2}, 4},
      {"small16", {"vp9", "", 60, 1080, 1920, 1}, 2}, {"gif", {"h264", "aac", 60, 720, 1280, 1}, 1},
      {"3gp", {"h264", "aac", 60, 720, 1280, 1}, 1},  {"avi", {"h264", "aac", 60, 720, 1280, 3}, 1},
  };
  for (const auto& c : cases) {
    const std::string wanted = "0:v:" + std::to_string(c.media.video_stream);
    std::size_t video_maps = 0;
    for (const auto& step : conversion_steps(inputs(c.preset, c.media, {0, 60, false, false}, 1, c.parts)))
      for (std::size_t i = 0; i + 1 < step.args.size(); ++i)
        if (step.args[i] == "-map" && step.args[i + 1].starts_with("0:v")) {
          EXPECT_EQ(step.args[i + 1], wanted) << c.preset << " in " << c.parts;
          ++video_maps;
        }
    EXPECT_EQ(video_maps, c.parts) << c.preset << ": one picture in each part";
  }
}

// A retry runs something else or nothing: the levels that would run the same commands again are
// passed over.
TEST(ConversionPlan, NextLevelSkipsWhatWouldRunTheSame) {
  const MediaInfo vp9{"vp9", "opus", 95, 1080, 1920};
  const EncoderChoice vaapi{"vaapi", "/dev/dri/renderD128"};
  struct Case {
    std::string_view preset;
    MediaInfo media;
    unsigned level;
    EncoderChoice encoder;
    std::optional<unsigned> next;
  };
  // From level 0 on either hardware encoder, level 1 follows. From 1 in software comes 3, skipping
  // the same encoder at 2. Nothing follows level 3, a stream copy, mkv, gif, avi or mp3_192, and
  // 3gp gets no retry even from level 0.
  const std::vector<Case> cases = {
      {"mp4_720", vp9, 0, kNvenc, 1},
      {"mp4_720", vp9, 0, vaapi, 1},
      {"mp4_720", vp9, 1, kNone, 3},  // level 2 is the same software encoder
      {"small16", vp9, 1, kNvenc, 3},
      {"mp4", vp9, 2, kNone, 3},
      {"mp4_480", vp9, 3, kNone, std::nullopt},
      {"mp4", {"h264", "aac", 95, 1080, 1920}, 1, kNone, std::nullopt},  // a stream copy
      {"mkv", vp9, 1, kNone, std::nullopt},
      {"gif", vp9, 1, kNone, std::nullopt},
      {"3gp", vp9, 0, kNvenc, std::nullopt},
      {"avi", vp9, 1, kNone, std::nullopt},
      {"mp3_192", vp9, 1, kNone, std::nullopt},
  };
  for (const auto& c : cases) {
    auto in = inputs(c.preset, c.media, span_to_convert("", 95, c.preset), c.level, 1);
    in.encoder = c.encoder;
    in.processors = 8;
    // The part count is taken from part_count for this level rather than the 1 passed to inputs,
    // so next_level sees the plan of the level it starts from.
    in.parts = part_count(95, needs_video_encode(*in.preset, in.media), c.level, 8);
    EXPECT_EQ(next_level(in), c.next) << c.preset << " at level " << c.level;
  }
}

TEST(ConversionPlan, JoinAndConcatList) {
  // The concat list is input 0 and gives the picture; audio.m4a is input 1 and gives the sound.
  // Both are copied, and -safe 0 lets the list name files by any path.
  EXPECT_EQ(join_args("/m/.kivo-temp/j", true, "clip (720p).mp4"),
            (Args{"-f", "concat", "-safe", "0", "-i", "file:/m/.kivo-temp/j/parts.txt", "-i",
                  "file:/m/.kivo-temp/j/audio.m4a", "-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "-movflags",
                  "+faststart", "file:/m/.kivo-temp/j/clip (720p).mp4"}));
  EXPECT_EQ(join_args("/m/.kivo-temp/j", false, "o.mp4"),
            (Args{"-f", "concat", "-safe", "0", "-i", "file:/m/.kivo-temp/j/parts.txt", "-c", "copy", "-movflags",
                  "+faststart", "file:/m/.kivo-temp/j/o.mp4"}));
  EXPECT_EQ(concat_list({"part0.mp4", "part1.mp4"}), "file 'part0.mp4'\nfile 'part1.mp4'\n");
  // A single quote closes the quoted name, adds an escaped quote and reopens it; the backslash is
  // left as it is.
  EXPECT_EQ(concat_list({"it's\\x.mp4"}), "file 'it'\\''s\\x.mp4'\n");
}

TEST(ConversionPlan, ErrorText) {
  const MediaInfo h264{"h264", "aac", 60, 720, 1280};
  // An av1 video codec replaces whatever the log says with a fixed message of 131 characters.
  const std::string av1 = conversion_error_text({"whatever"}, {"av1", "", 60, 720, 1280});
  EXPECT_EQ(av1,
            "This video is AV1, and this PC's graphics card can't decode AV1. Download it again with \"Prefer H.264\" on "
            "(Settings), then convert.");
  EXPECT_EQ(av1.size(), 131u);
  // Otherwise the last line that is not blank is returned as it stands, spaces included. All-blank
  // lines, or no lines at all, give the generic message.
  EXPECT_EQ(conversion_error_text({"first", "  last error ", "  ", ""}, h264), "  last error ");
  EXPECT_EQ(conversion_error_text({" ", ""}, h264), "The conversion failed.");
  EXPECT_EQ(conversion_error_text({}, h264), "The conversion failed.");
}

TEST(ConversionPlan, StageBase) {
  // The part count and the encoder phrase follow "Converting". One part with an empty phrase gives
  // the bare word.
  EXPECT_EQ(stage_base(4, " on the graphics card"), "Converting in 4 parts on the graphics card");
  EXPECT_EQ(stage_base(1, ""), "Converting");
}

}  // namespace
}  // namespace kivo::convert
