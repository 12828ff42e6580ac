// Reading what a media file holds: ffprobe's key=value answer, real files made by ffmpeg, and the
// media_info answer.
#include "convert/media_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "json/parse.h"
#include "support/media_files.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo::convert {
namespace {

namespace fs = std::filesystem;

// Initialisers read video, audio, duration, height, width. Where a sixth value is given, it is 1
// or 2 in the cases whose chosen video follows one or two mjpeg/png artwork streams.
TEST(MediaProbe, ReadsTheKeyValueAnswer) {
  struct Case {
    std::string_view name, output;
    MediaInfo expected;
  };
  const std::vector<Case> cases = {
      {"video and sound",
       "codec_name=h264\ncodec_type=video\nwidth=1920\nheight=1080\ncodec_name=aac\ncodec_type=audio\nduration=12.5\n",
       {"h264", "aac", 12.5, 1080, 1920}},
      {"an MP3 with its cover",
       "codec_name=mp3\ncodec_type=audio\ncodec_name=mjpeg\ncodec_type=video\nwidth=500\nheight=500\nduration=200.1\n",
       {"", "mp3", 200.1, 0, 0}},
      {"artwork first, then the real video",
       "codec_name=png\ncodec_type=video\nwidth=64\nheight=64\ncodec_name=vp9\ncodec_type=video\nwidth=640\n"
       "height=360\n",
       {"vp9", "", 0, 360, 640, 1}},
      {"a sound track between two artworks and the video",
       "codec_name=mjpeg\ncodec_type=video\ncodec_name=aac\ncodec_type=audio\ncodec_name=png\ncodec_type=video\n"
       "codec_name=h264\ncodec_type=video\nwidth=320\nheight=240\n",
       {"h264", "aac", 0, 240, 320, 2}},
      {"two sound tracks: the first counts",
       "codec_name=opus\ncodec_type=audio\ncodec_name=aac\ncodec_type=audio\nduration=3\n", {"", "opus", 3, 0, 0}},
      {"CR LF line ends and a plus sign", "codec_name=av1\r\ncodec_type=video\r\nwidth=+320\r\nheight=240\r\n",
       {"av1", "", 0, 240, 320}},
      {"fields that do not read", "codec_name=h264\ncodec_type=video\nwidth=N/A\nheight=-5\nduration=N/A\n",
       {"h264", "", 0, 0, 0}},
      {"the last duration wins", "duration=5\nduration=7.25\n", {"", "", 7.25, 0, 0}},
      {"only the chosen stream's size counts",
       "codec_name=h264\ncodec_type=video\nwidth=640\nheight=360\ncodec_name=hevc\ncodec_type=video\nwidth=1920\n"
       "height=1080\n",
       {"h264", "", 0, 360, 640}},
      {"a size before its type does not count", "codec_name=h264\nwidth=640\nheight=360\ncodec_type=video\n",
       {"h264", "", 0, 0, 0}},
      {"lines without = and other keys", "[STREAM]\ncodec_name=h264\nprofile=High\ncodec_type=video\n",
       {"h264", "", 0, 0, 0}},
      {"nothing", "", {}},
  };
  // Together the cases show the parsing rules. The first non-artwork video and the first audio
  // stream are used. Width and height count only after that stream's codec_type line. Unreadable
  // or negative sizes become 0, "+320" reads as 320, CR is dropped, the last duration wins, and
  // lines without '=' or with other keys are ignored.
  for (const auto& c : cases) EXPECT_EQ(parse_ffprobe_output(c.output), c.expected) << c.name;
  // "inf" parses to infinity, which is checked apart from the table.
  EXPECT_TRUE(std::isinf(parse_ffprobe_output("duration=inf\n").duration));
}

TEST(MediaProbe, PathsReachTheToolsAsFileUrls) {
  // The "file:" prefix keeps a leading '-' or a "concat:" in the name from being read as an option
  // or a protocol.
  EXPECT_EQ(media_path_arg("/a/-x concat:b.mp4"), "file:/a/-x concat:b.mp4");
  // A relative path is made absolute against the current directory before the prefix is added.
  EXPECT_EQ(media_path_arg("rel.mp4"), "file:" + (fs::current_path() / "rel.mp4").string());
  // Asks for only the duration and four stream fields, with no section wrappers and errors-only
  // logging, giving the key=value lines parsed above.
  EXPECT_EQ(ffprobe_args("/a/b.mkv"),
            (std::vector<std::string>{"-v", "error", "-show_entries",
                                      "format=duration:stream=codec_type,codec_name,width,height", "-of",
                                      "default=nw=1", "file:/a/b.mkv"}));
}

TEST(MediaProbe, MediaInfoAnswer) {
  // The answer must first parse as strict JSON.
  auto answer = json::parse_strict(media_info_json("/v/clip.mp4", {"h264", "aac", 12.5, 240, 320}, 1234));
  ASSERT_TRUE(answer);
  // The name is the last path part; width is not written.
  EXPECT_EQ(media_info_json("/v/clip.mp4", {"h264", "aac", 12.5, 240, 320}, 1234),
            R"({"path":"/v/clip.mp4","name":"clip.mp4","size":1234,"duration":12.5,"video":"h264","audio":"aac","height":240})");
  // An infinite duration is written as null, since JSON has no infinity.
  EXPECT_EQ(media_info_json("/v/x", {"", "", std::numeric_limits<double>::infinity(), 0, 0}, 0),
            R"({"path":"/v/x","name":"x","size":0,"duration":null,"video":"","audio":"","height":0})");
  // For "/" the name is empty, and a zero duration is written as 0.0.
  EXPECT_EQ(media_info_json("/", {}, 0),
            R"({"path":"/","name":"","size":0,"duration":0.0,"video":"","audio":"","height":0})");
}

class RealProbe : public ::testing::Test {
 protected:
  // Links the system ffprobe into dir/bin, so probe_media finds it through the tools folder; this
  // needs /usr/bin/ffprobe to exist.
  void SetUp() override {
    fs::create_directories(tools());
    fs::create_symlink("/usr/bin/ffprobe", tools() / "ffprobe");
  }
  fs::path tools() const { return dir / "bin"; }
  testing::TempDir dir;
};

TEST_F(RealProbe, FactsOfRealFiles) {
  // The leading '-' and the "concat:" in the file name check, end to end, that the path reaches
  // ffprobe as a file URL.
  const auto video = testing::make_bars_with_tone(dir / "-bars concat:x.mp4", 2);
  MediaInfo v = probe_media(tools(), video);
  EXPECT_EQ(v.video, "h264");
  EXPECT_EQ(v.audio, "aac");
  EXPECT_EQ(v.height, 240u);
  EXPECT_EQ(v.width, 320u);
  EXPECT_NEAR(v.duration, 2.0, 0.1);

  // The cover stream of an MP3 is not reported as video, so the height stays 0.
  MediaInfo mp3 = probe_media(tools(), testing::make_mp3_with_cover(dir / "song.mp3", 1));
  EXPECT_EQ(mp3.video, "");
  EXPECT_EQ(mp3.audio, "mp3");
  EXPECT_EQ(mp3.height, 0u);
  EXPECT_GT(mp3.duration, 0.5);

  MediaInfo silent = probe_media(tools(), testing::make_silent_video(dir / "silent.mp4", 1));
  EXPECT_EQ(silent.video, "h264");
  EXPECT_EQ(silent.audio, "");

  MediaInfo sound = probe_media(tools(), testing::make_tone(dir / "tone.m4a", 1));
  EXPECT_EQ(sound.video, "");
  EXPECT_EQ(sound.audio, "aac");

  testing::write_file(dir / "notes.txt", "just words\n");
  // A file that is not media gives the empty MediaInfo rather than an error.
  EXPECT_EQ(probe_media(tools(), dir / "notes.txt"), MediaInfo{});
}

TEST_F(RealProbe, NoProbeOrAHungOneGivesEmptyFacts) {
  // A tools folder without ffprobe gives empty facts.
  EXPECT_EQ(probe_media(dir / "nowhere", dir / "x.mp4"), MediaInfo{});
  // A FIFO nobody writes to: ffprobe would wait for ever; the time limit ends it.
  ASSERT_EQ(::mkfifo((dir / "stuck.mp4").c_str(), 0600), 0);
  std::uint32_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  // The callback receives the child's pid; the 500 ms limit must end the wait on the FIFO.
  EXPECT_EQ(probe_media(tools(), dir / "stuck.mp4", [&](std::uint32_t p) { pid = p; }, std::chrono::milliseconds(500)),
            MediaInfo{});
  // A loose bound: it only proves the call returned instead of hanging.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_NE(pid, 0u);
  // A nonzero pid proves the child was started, and process_gone that it no longer exists after
  // the call.
  EXPECT_TRUE(testing::process_gone(static_cast<pid_t>(pid)));
}

}  // namespace
}  // namespace kivo::convert
