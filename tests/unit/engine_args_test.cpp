// The engine's download command line, compared as whole argument vectors.
#include "workers/engine_args.h"

#include <gtest/gtest.h>

#include "programs/engine_command.h"
#include "queue/job_temp.h"
#include "support/temp_dir.h"

namespace kivo::workers {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The left side is taken by value and extended, so expected vectors can be chained block by block
// in the exact order the command must hold them.
Args operator+(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// These switches follow the base arguments on every download command in these tests.
const Args kFixed = {"--newline", "--progress", "--progress-delta", "0.5", "--no-simulate", "--no-playlist",
                     "--no-mtime", "--no-overwrites", "--retries", "10", "--fragment-retries", "10", "-N", "8"};
// Each --print line tags its output with a bracketed marker. The progress templates join their
// fields with |, one line per update.
const Args kMarkers = {
    "--print", "before_dl:[qtltitle] %(title)s",
    "--print", "before_dl:[qtlthumb] %(thumbnail)s",
    "--print", "before_dl:[qtlsite] %(extractor_key)s|%(duration)s",
    "--print", "before_dl:[qtlfmt] %(format_id)s|%(filesize,filesize_approx)s",
    "--print", "after_move:[qtlfile] %(filepath)s",
    "--progress-template",
    "download:[qtl] %(progress.status)s|%(progress.downloaded_bytes)s|%(progress.total_bytes)s|"
    "%(progress.total_bytes_estimate)s|%(progress.speed)s|%(progress.eta)s",
    "--progress-template", "postprocess:[qtlpp] %(progress.status)s|%(progress.postprocessor)s",
};
// The title as file names carry it: the engine's look-alikes put in before the cut, no leading dot.
const Args kFileTitle = {
    "--parse-metadata", "title:(?s)(?P<kivo_file_title>.*)",
    "--replace-in-metadata", "kivo_file_title", "(?<=[0-9]):(?=[0-9])", "_",
    "--replace-in-metadata", "kivo_file_title", "\"", "\uFF02",
    "--replace-in-metadata", "kivo_file_title", "\\*", "\uFF0A",
    "--replace-in-metadata", "kivo_file_title", ":", "\uFF1A",
    "--replace-in-metadata", "kivo_file_title", "<", "\uFF1C",
    "--replace-in-metadata", "kivo_file_title", ">", "\uFF1E",
    "--replace-in-metadata", "kivo_file_title", "\\?", "\uFF1F",
    "--replace-in-metadata", "kivo_file_title", "\\|", "\uFF5C",
    "--replace-in-metadata", "kivo_file_title", "/", "\u29F8",
    "--replace-in-metadata", "kivo_file_title", "\\\\", "\u29F9",
    "--replace-in-metadata", "kivo_file_title", "\\A[\\s.\\x00-\\x1f\\x7f]+", "",
    "--replace-in-metadata", "kivo_file_title", "\\A\\Z", "download",
};
// The output template cuts the title to 150 bytes before the extension. Within this block, -o
// comes ahead of the title rewrites.
const Args kWholeName = Args{"-o", "%(kivo_file_title).150B.%(ext)s"} + kFileTitle;

class EngineArgsTest : public ::testing::Test {
 protected:
  // Both switches are cleared so that each test turns on only what it checks. The bin folder must
  // exist because it is passed as --ffmpeg-location.
  EngineArgsTest() {
    settings.preferH264 = false;
    settings.turbo = false;
    fs::create_directories(dir / "bin");
  }

  // The id and folder both feed temp(), so the expected -P path follows whatever j.dir holds.
  queue::Job job(const std::string& kind, const std::string& format, const std::string& quality = "best") {
    queue::Job j;
    j.id = "18c0ffee000";
    j.url = "https://media.example.com/v/42";
    j.kind = kind;
    j.format = format;
    j.quality = quality;
    j.dir = (dir / "Downloads").string();
    return j;
  }

  // The context is built from the same folders, job and settings that are then passed alongside
  // it.
  Args args(const queue::Job& j) { return engine_download_args(j, settings, engine_args_context(folders, j, settings)); }

  // This is the head ytdlp_base_args gives when there are no cookies, as the cookie test compares
  // directly.
  Args base() const {
    return {"--ignore-config", "--encoding", "utf-8", "--cache-dir", (dir / "cache").string(), "--ffmpeg-location",
            (dir / "bin").string()};
  }
  Args temp(const queue::Job& j) const { return {"-P", queue::job_temp_dir(j.dir, j.id).string()}; }
  // The -- ends the options, so the link always comes last and is never read as a switch.
  Args link(const queue::Job& j) const { return {"--", j.url}; }

  kivo::testing::TempDir dir;
  settings::Settings settings;
  // This member is declared after dir, so the temp folder exists before its paths are taken.
  programs::Folders folders{dir / "bin", dir.path()};
};

// With the analysis file present, the command ends with --load-info-json and its path, and no link
// is appended. preferH264 adds vcodec:h264,acodec:aac to the sort.
TEST_F(EngineArgsTest, VideoWithHeightH264PreferenceAndFreshAnalysisLoadsTheFile) {
  settings.preferH264 = true;
  auto j = job("video", "mp4", "1080");
  j.infoFile = (dir / "info" / "18c0ffee001.json").string();
  kivo::testing::write_file(j.infoFile, "{}");
  EXPECT_EQ(args(j), (base() + kFixed + temp(j) + kWholeName + kMarkers +
                         Args{"-f", "bv*+ba/b", "-S", "res:1080,vcodec:h264,acodec:aac", "--merge-output-format", "mp4",
                              "--remux-video", "mp4", "--embed-metadata", "--load-info-json", j.infoFile}));
}

// Only a lowercase "mkv" keeps mkv; "MKV" and webm both become mp4. An empty or "best" quality
// sorts by bare res, "720p" gives res:720, and subs adds the subtitle switches at the end.
TEST_F(EngineArgsTest, ContainerAndSortFollowFormatAndQuality) {
  struct Case {
    std::string format, quality;
    bool subs;
    Args tail;
  } cases[] = {
      {"mkv", "best", false,
       {"-f", "bv*+ba/b", "-S", "res", "--merge-output-format", "mkv", "--remux-video", "mkv", "--embed-metadata"}},
      {"MKV", "", false,
       {"-f", "bv*+ba/b", "-S", "res", "--merge-output-format", "mp4", "--remux-video", "mp4", "--embed-metadata"}},
      {"webm", "720p", true,
       {"-f", "bv*+ba/b", "-S", "res:720", "--merge-output-format", "mp4", "--remux-video", "mp4", "--embed-metadata",
        "--write-subs", "--embed-subs", "--sub-langs", "en.*,hi,ur"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.format);
    auto j = job("video", tc.format, tc.quality);
    j.subs = tc.subs;
    EXPECT_EQ(args(j), (base() + kFixed + temp(j) + kWholeName + kMarkers + tc.tail + link(j)));
  }
}

// Audio jobs always extract with -x. m4a adds acodec:aac to the sort, and opus is sent as mp3 at
// quality 0. Subtitles are asked for but never appear.
TEST_F(EngineArgsTest, AudioFormatsAndNeverSubtitles) {
  struct Case {
    std::string format;
    Args formats;
  } cases[] = {
      {"best", {"--audio-format", "best", "-S", "+res"}},
      {"m4a", {"--audio-format", "m4a", "-S", "+res,acodec:aac"}},
      {"mp3", {"--audio-format", "mp3", "--audio-quality", "0", "-S", "+res"}},
      {"opus", {"--audio-format", "mp3", "--audio-quality", "0", "-S", "+res"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.format);
    auto j = job("audio", tc.format);
    j.subs = true;
    EXPECT_EQ(args(j), (base() + kFixed + temp(j) + kWholeName + kMarkers + Args{"-f", "ba/b", "-x"} + tc.formats +
                           Args{"--embed-metadata", "--embed-thumbnail"} + link(j)));
  }
}

// Turbo is on and aria2c is present, yet a section job still gets no turbo.
TEST_F(EngineArgsTest, SectionsNameTheFileAndTurnTurboOff) {
  settings.turbo = true;
  kivo::testing::write_file(dir / "bin" / "aria2c", "");
  const Args video_tail = {"-f", "bv*+ba/b", "-S", "res", "--merge-output-format", "mp4", "--remux-video", "mp4",
                           "--embed-metadata"};

  auto j = job("video", "mp4");
  j.section = "10-20";
  // "10-20" becomes *10.000-20.000. The title keeps 140 bytes, ten fewer than a whole download, to
  // leave room for the (0m10s-0m20s) label.
  EXPECT_FALSE(use_turbo(folders, j, settings));
  EXPECT_EQ(args(j), (base() + kFixed + temp(j) +
                         Args{"--download-sections", "*10.000-20.000", "-o", "%(kivo_file_title).140B (0m10s-0m20s).%(ext)s"} +
                         kFileTitle + kMarkers + video_tail + link(j)));

  j.section = "20-20.1";  // too short: the whole video, and still no turbo for a job with a section
  EXPECT_FALSE(use_turbo(folders, j, settings));
  EXPECT_EQ(args(j), (base() + kFixed + temp(j) + kWholeName + kMarkers + video_tail + link(j)));
}

// Where the folder's path leaves a name less than 255 bytes, the title gives up the difference; the
// engine's own additions keep their room.
TEST_F(EngineArgsTest, ADeepFolderShortensTheTitleTheNameKeeps) {
  auto j = job("video", "mp4");
  fs::path deep = dir.path();
  while (deep.native().size() < 3800) deep /= std::string(200, 'd');
  j.dir = deep.string();
  // The room left for a file name is 4095 minus the temp folder's length, minus one byte for the
  // separator.
  const std::size_t room = 4095 - queue::job_temp_dir(j.dir, j.id).native().size() - 1;
  ASSERT_LT(room, 255u);
  // The title loses whatever the name falls short of 255. For example, a room of 240 leaves 150 -
  // 15 = 135 bytes.
  const std::string title = std::to_string(150 - (255 - room));
  const auto a = args(j);
  const auto o = std::find(a.begin(), a.end(), "-o");
  ASSERT_NE(o, a.end());
  EXPECT_EQ(o[1], "%(kivo_file_title)." + title + "B.%(ext)s");
  EXPECT_EQ(engine_title_bytes(room, true), engine_title_bytes(room, false) - 10) << "a section's label follows";
  // With only 100 bytes of room, nothing is left for the title.
  EXPECT_EQ(engine_title_bytes(100, false), 0u);
}

// The expected order is head, then downloader switches, then rate limit, then referer, then link.
// The rate is given in K, and 40 connections still show -x 16 -s 16.
TEST_F(EngineArgsTest, TurboLimitAndRefererComeBeforeTheLink) {
  settings.turbo = true;
  settings.connections = 40;
  settings.speedLimitKb = 500;
  kivo::testing::write_file(dir / "bin" / "aria2c", "");
  auto j = job("audio", "mp3");
  j.referer = "https://media.example.com/page";
  const Args head = base() + kFixed + temp(j) + kWholeName + kMarkers +
                    Args{"-f", "ba/b", "-x", "--audio-format", "mp3", "--audio-quality", "0", "-S", "+res",
                         "--embed-metadata", "--embed-thumbnail"};
  const Args turbo = {"--downloader", "aria2c", "--downloader", "dash,m3u8:native", "--downloader-args",
                      "aria2c:-x 16 -s 16 -k 1M --file-allocation=none --console-log-level=warn --max-tries=5 "
                      "--retry-wait=2"};
  EXPECT_EQ(args(j), (head + turbo + Args{"--limit-rate", "500K", "--referer", j.referer} + link(j)));

  j.referer = "media.example.com/page";  // not a web link: left out
  EXPECT_EQ(args(j), (head + turbo + Args{"--limit-rate", "500K"} + link(j)));
}

TEST_F(EngineArgsTest, TurboOnlyWhenEverythingAllowsIt) {
  kivo::testing::write_file(dir / "bin" / "aria2c", "");
  struct Case {
    const char* name;
    std::function<void(settings::Settings&, queue::Job&)> change;
    bool turbo;
  } cases[] = {
      {"all allowed", [](auto&, auto&) {}, true},
      {"turbo off", [](auto& s, auto&) { s.turbo = false; }, false},
      {"one connection", [](auto& s, auto&) { s.connections = 1; }, false},
      {"sent back to one connection", [](auto&, auto& j) { j.noTurbo = true; }, false},
      {"YouTube", [](auto&, auto& j) { j.url = "https://music.youtube.com/watch?v=abcdefghijk"; }, false},
      {"YouTube short link", [](auto&, auto& j) { j.url = "https://youtu.be/abcdefghijk"; }, false},
  };
  // Each case starts from turbo on with four connections and aria2c installed, then changes one
  // thing. Turbo holds only when nothing forbids it. Links on YouTube hosts, including
  // music.youtube.com and youtu.be, rule it out.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    settings::Settings s = settings;
    s.turbo = true;
    s.connections = 4;
    auto j = job("video", "mp4");
    tc.change(s, j);
    EXPECT_EQ(use_turbo(folders, j, s), tc.turbo);
  }
  fs::remove(dir / "bin" / "aria2c");
  settings.turbo = true;
  EXPECT_FALSE(use_turbo(folders, job("video", "mp4"), settings)) << "aria2c not installed";
}

TEST_F(EngineArgsTest, CookieFileWhenItExistsElseTheBrowser) {
  settings.cookiesBrowser = "firefox";
  auto j = job("video", "mp4");
  j.cookieFile = (dir / "gone" / "cookies.txt").string();
  // The job's cookie file is missing, so the browser setting is used instead.
  EXPECT_EQ(programs::ytdlp_base_args(folders, settings, j.cookieFile), (base() + Args{"--cookies-from-browser", "firefox"}));

  kivo::testing::write_file(j.cookieFile, "# Netscape HTTP Cookie File\n");
  // Once the file exists, it replaces the browser, and only one cookie source is passed.
  EXPECT_EQ(programs::ytdlp_base_args(folders, settings, j.cookieFile), (base() + Args{"--cookies", j.cookieFile}));

}

TEST(Aria2LeftoversTest, ControlFilesGoWithTheirPartialFiles) {
  kivo::testing::TempDir dir;
  // a.mp4 has a control file beside it, c.aria2 stands alone, and b.mkv has none. The two .aria2
  // files and a.mp4 go, while b.mkv and cookies.txt stay.
  for (const char* name : {"a.mp4", "a.mp4.aria2", "b.mkv", "c.aria2", "cookies.txt"})
    kivo::testing::write_file(dir / name, "x");
  clear_aria2_leftovers(dir.path());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"b.mkv", "cookies.txt"}));
}

// Where the disk garbles a file written on from where it ended, the engine's parts and fragments
// go before it starts; its finished files, the record of its fragments and the job's own stay.
TEST(EnginePartsTest, PartsAndFragmentsGoFinishedFilesStay) {
  kivo::testing::TempDir dir;
  for (const char* name : {"clip.f137.mp4.part", "clip.mp4.ytdl", "clip.mp4.part-Frag3", "clip.mp4.part-Frag4.part",
                           "clip.f140.m4a", "clip.en.vtt", "cookies.txt", ".kivo-save.json"})
    kivo::testing::write_file(dir / name, "x");
  // The result reports whether anything was removed. The .part and -Frag files go, while the .ytdl
  // record, the finished streams, subtitles and the job's own files stay.
  EXPECT_TRUE(clear_engine_parts(dir.path()));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"clip.mp4.ytdl", "clip.f140.m4a", "clip.en.vtt", "cookies.txt",
                                         ".kivo-save.json"}));
  EXPECT_FALSE(clear_engine_parts(dir.path())) << "nothing was left to drop";
}

}  // namespace
}  // namespace kivo::workers
