// Conversions through the whole program (the web shell), as the page's converter calls them: real
// ffmpeg and ffprobe on small files the tests make, and the fake ffmpeg for the encoder ladder and
// for stopping a conversion that runs in parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "support/fake_ffmpeg.h"
#include "support/media_files.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Program;
using testing::TempDir;

// Each test gets a fresh home folder, with the program's data folder under it holding bin,
// settings.json, jobs.json and convert.log. The program is started only by start(), so a test
// first puts its ffmpeg, its files and its settings in place, and the program finds them when it
// launches.
class ConversionRoadTest : public ::testing::Test {
 protected:
  // Runs before every test body. The settings file written here is read when the program starts; a
  // test that needs other settings overwrites it before calling start(), as the StoppingParts test
  // does with maxConcurrent.
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(media());
    testing::write_file(data / "settings.json", R"({"autostartInitialized":true})");
  }
  // The ffmpeg and ffprobe the tests give the program go here: links to the system's programs, the
  // fake, or a launcher script.
  fs::path bin() const { return data / "bin"; }
  fs::path media() const { return home / "Media"; }
  // Needs the bin folder that SetUp made. create_symlink throws if the link already exists, so
  // each test may call this only once.
  void use_real_ffmpeg() {
    fs::create_symlink("/usr/bin/ffmpeg", bin() / "ffmpeg");
    fs::create_symlink("/usr/bin/ffprobe", bin() / "ffprobe");
  }
  // optional::emplace would end an earlier program before starting a new one. Every helper below
  // dereferences `program`, so a test must call this before using any of them.
  Program& start() { return program.emplace(home.path()); }

  // Asks for the whole state on each call and searches the jobs by id. Returns null for an id that
  // is not in the list, such as a removed job or one that never existed.
  json::Value job(const std::string& id) {
    const json::Value state = program->invoke("get_state");
    for (const auto& j : state["value"]["jobs"])
      if (j["id"] == id) return j;
    return nullptr;
  }
  // Waits until the job is done, failed or canceled, and gives it.
  json::Value settled(const std::string& id, std::chrono::milliseconds limit = 60s) {
    // Holds the job as last read, so it can be returned whether or not the wait succeeded.
    json::Value last;
    testing::eventually(
        [&] {
          last = job(id);
          // A job that is not in the list yet reads as an empty status, so the wait goes on
          // instead of failing on a null value.
          const auto status = last.is_null() ? std::string() : last["status"].get<std::string>();
          return status == "done" || status == "error" || status == "canceled";
        },
        limit);
    // The result of eventually is not checked. After the time limit this returns the last,
    // unsettled job, and the caller's status check fails with its dump.
    return last;
  }
  std::string convert(const fs::path& path, const std::string& preset, const std::string& section = "") {
    // An id of null makes the conversion work from the given path rather than from a job's file.
    json::Value args = {{"id", nullptr}, {"path", path.string()}, {"preset", preset}};
    args["section"] = section.empty() ? json::Value(nullptr) : json::Value(section);
    auto answer = program->invoke("convert_media", args.dump());
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    // A refused conversion yields "", and settled("") then waits out its limit for a job that
    // never appears.
    return answer["value"].is_string() ? answer["value"].get<std::string>() : "";
  }
  json::Value media_info(const fs::path& path) {
    // Gives the whole answer, so callers can check "ok" and "error" as well as "value".
    return program->invoke("media_info", json::Value{{"path", path.string()}}.dump());
  }

  TempDir home;
  // This initializer reads `home`, which works only because `home` is declared first and so is
  // built first.
  fs::path data = home / ".local/share/net.kivo.dizadidoru";
  std::optional<Program> program;
};

TEST_F(ConversionRoadTest, MediaInfoTellsWhatAFileHolds) {
  use_real_ffmpeg();
  const auto video = testing::make_bars_with_tone(media() / "bars.mp4", 2);
  const auto song = testing::make_mp3_with_cover(media() / "song.mp3", 1);
  testing::write_file(media() / "notes.txt", "words\n");
  start();

  auto v = media_info(video);
  ASSERT_EQ(v["ok"], true) << v.dump();
  EXPECT_EQ(v["value"]["path"], video.string());
  EXPECT_EQ(v["value"]["name"], "bars.mp4");
  // The size is the source file's size on disk, compared byte for byte.
  EXPECT_EQ(v["value"]["size"], fs::file_size(video));
  EXPECT_NEAR(v["value"]["duration"].get<double>(), 2.0, 0.1);
  EXPECT_EQ(v["value"]["video"], "h264");
  EXPECT_EQ(v["value"]["audio"], "aac");
  EXPECT_EQ(v["value"]["height"], 240);

  auto s = media_info(song);
  ASSERT_EQ(s["ok"], true) << s.dump();
  // The MP3 carries a cover picture, yet its video field is empty and its height 0.
  EXPECT_EQ(s["value"]["video"], "") << "the cover picture is not a video";
  EXPECT_EQ(s["value"]["audio"], "mp3");
  EXPECT_EQ(s["value"]["height"], 0);

  auto t = media_info(media() / "notes.txt");
  ASSERT_EQ(t["ok"], true) << t.dump();
  EXPECT_EQ(t["value"]["video"], "");
  EXPECT_EQ(t["value"]["audio"], "");
  EXPECT_EQ(t["value"]["duration"], 0.0);
  // "words\n" is 6 bytes. A file that is not media still gets an ok answer, with empty codecs and
  // a duration of 0.
  EXPECT_EQ(t["value"]["size"], 6);

  // A folder and a path to nothing both get the same error.
  for (const auto& gone : {media(), media() / "missing.mp4"}) {
    auto f = media_info(gone);
    EXPECT_EQ(f["ok"], false);
    EXPECT_EQ(f["error"], "The file was moved or deleted.");
  }
}

TEST_F(ConversionRoadTest, ConvertMediaRefusesWhatItCannotConvert) {
  use_real_ffmpeg();
  // A one-byte file at Media/clip.mp4, which the last two cases name by a relative path.
  testing::write_file(media() / "clip.mp4", "x");
  // Jobs with no file of their own to convert: finished without one, or stored with a bare name.
  testing::write_file(data / "jobs.json",
                      R"([{"id":"no-file","url":"https://a.test/v","status":"done","dir":")" + media().string() +
                          R"(","file":""},{"id":"bare-name","url":"https://a.test/w","status":"done","dir":".",)"
                          R"("file":"clip.mp4"}])");
  start();
  // This download is expected to stay scheduled, as the next check confirms, so the job has no
  // file yet.
  auto added = program->invoke("add_downloads", R"({"items":[{"url":"https://127.0.0.1:9/v","kind":"video",)"
                                                R"("quality":"best","format":"mp4","startAt":32503680000000}]})");
  ASSERT_EQ(added["ok"], true) << added.dump();
  const std::string scheduled = added["value"][0].get<std::string>();
  ASSERT_EQ(job(scheduled)["status"], "scheduled");
  // Builds the arguments for a conversion of a job's own file, with a null path.
  auto by_id = [](const std::string& id, const std::string& preset) {
    return R"({"id":")" + id + R"(","path":null,"preset":")" + preset + R"(","section":null})";
  };
  struct Case {
    std::string args, error;
  };
  // The format is checked ahead of the file: a missing path with "webm", and the fileless job with
  // "webm", both give "Unknown format." rather than a missing-file error.
  const std::vector<Case> cases = {
      {R"({"id":null,"path":null,"preset":"mp4","section":null})", "No file selected."},
      {R"({"id":"no-such-job","path":null,"preset":"mp4","section":null})", "No file selected."},
      {R"({"id":null,"path":")" + (media() / "missing.mp4").string() + R"(","preset":"webm","section":null})",
       "Unknown format."},
      {R"({"id":null,"path":")" + media().string() + R"(","preset":"mp4","section":null})",
       "The file was moved or deleted."},
      // The full-path rule is for a path the caller gives; a job's own missing file is gone.
      {by_id("no-file", "mp4"), "The file was moved or deleted."},
      {by_id("bare-name", "mp3_192"), "The file was moved or deleted."},
      {by_id(scheduled, "mp4"), "The file was moved or deleted."},
      {by_id("no-file", "webm"), "Unknown format."},
      {R"({"id":"no-file","path":"Media/clip.mp4","preset":"mp4","section":null})", "The file was moved or deleted."},
      {R"({"id":"no-such-job","path":"Media/clip.mp4","preset":"mp4","section":null})",
       "Give the file's full path, starting with \"/\"."},
  };
  // Every case must be refused with exactly its text.
  for (const auto& c : cases) {
    auto answer = program->invoke("convert_media", c.args);
    EXPECT_EQ(answer["ok"], false) << c.args;
    EXPECT_EQ(answer["error"], c.error) << c.args;
  }
  const json::Value state = program->invoke("get_state");
  // Three jobs: the two from jobs.json and the scheduled download. A refused conversion adds none.
  EXPECT_EQ(state["value"]["jobs"].size(), 3u) << "no conversion was added";
}

TEST_F(ConversionRoadTest, RealConversionsEndDoneBesideTheSource) {
  use_real_ffmpeg();
  const auto video = testing::make_bars_with_tone(media() / "bars.mp4", 2);
  start();

  // The output lands next to the source, named from its stem and a preset label: bars.mp4 with
  // mp3_192 becomes "bars (192k).mp3".
  auto mp3 = settled(convert(video, "mp3_192"));
  EXPECT_EQ(mp3["status"], "done") << mp3.dump();
  EXPECT_EQ(mp3["file"], (media() / "bars (192k).mp3").string());
  EXPECT_EQ(mp3["site"], "Converter");
  EXPECT_EQ(mp3["progress"], 100.0);

  auto first = settled(convert(video, "mp4_720"));
  EXPECT_EQ(first["status"], "done") << first.dump();
  EXPECT_EQ(first["file"], (media() / "bars (720p).mp4").string());
  // The same preset a second time finds its name taken and adds " (1)".
  auto second = settled(convert(video, "mp4_720"));
  EXPECT_EQ(second["status"], "done") << second.dump();
  EXPECT_EQ(second["file"], (media() / "bars (720p) (1).mp4").string());

  auto info = media_info(media() / "bars (720p).mp4")["value"];
  EXPECT_EQ(info["video"], "h264");
  EXPECT_EQ(info["audio"], "aac");
  EXPECT_EQ(media_info(media() / "bars (192k).mp3")["value"]["audio"], "mp3");
  // The converter's working folder beside the source must be gone once its jobs are done.
  EXPECT_FALSE(fs::exists(media() / ".kivo-temp")) << "the temporary folders are gone";
}

TEST_F(ConversionRoadTest, MissingSoundOrPictureFailsWithItsText) {
  use_real_ffmpeg();
  const auto silent = testing::make_silent_video(media() / "silent.mp4", 1);
  const auto tone = testing::make_tone(media() / "tone.m4a", 1);
  start();
  // Both failures end as job errors after the conversion was accepted, not as a refused call.
  auto no_sound = settled(convert(silent, "mp3_192"));
  EXPECT_EQ(no_sound["status"], "error");
  EXPECT_EQ(no_sound["error"], "This file has no sound to convert.");
  auto no_picture = settled(convert(tone, "mp4"));
  EXPECT_EQ(no_picture["status"], "error");
  EXPECT_EQ(no_picture["error"], "This file has no video picture - pick an audio format instead.");
}

TEST_F(ConversionRoadTest, APartOfTheSourceInParts) {
  use_real_ffmpeg();
  // A 170-second source, with a small picture to keep the encode short.
  const auto source = testing::make_bars_with_tone(media() / "long.mp4", 170, "160x120");
  start();
  // The section "80-165" is kept as "80.000-165.000" and named "1m20s-2m45s". The output should
  // last 165 - 80 = 85 seconds, give or take 0.6.
  auto j = settled(convert(source, "mp4_720", "80-165"), 120s);
  ASSERT_EQ(j["status"], "done") << j.dump();
  EXPECT_EQ(j["fileName"], "long (720p) (1m20s-2m45s).mp4");
  EXPECT_EQ(j["section"], "80.000-165.000");
  auto info = media_info(j["file"].get<std::string>())["value"];
  EXPECT_NEAR(info["duration"].get<double>(), 85.0, 0.6);
  EXPECT_EQ(info["video"], "h264");
  EXPECT_EQ(info["audio"], "aac");
}

TEST_F(ConversionRoadTest, TheLadderLogsEachLevelAndFailsWithTheLastError) {
  testing::FakeFfmpeg fake(bin(), home.path());
  // The fake answers each probe with these lines: a 12-second VP9 and Opus file.
  fake.probe_answer("codec_name=vp9\ncodec_type=video\nwidth=1280\nheight=720\ncodec_name=opus\ncodec_type=audio\n"
                    "duration=12\n");
  // The fake fails any command holding "color=c=black", any libx264 encode and any mpeg4 encode.
  // The mpeg4 failure's last line is blank.
  fake.rules(R"([
    {"when": ["color=c=black"], "exit": 1, "err": ["no such device"]},
    {"when": ["libx264"], "exit": 1, "err": ["x264 [error]: broken", "Conversion failed!"]},
    {"when": ["mpeg4"], "exit": 1, "err": ["mpeg4 gave up", "  "]}
  ])");
  testing::write_file(media() / "clip.webm", "not read by the fake");
  start();
  auto j = settled(convert(media() / "clip.webm", "mp4_720"));
  EXPECT_EQ(j["status"], "error");
  // The job's error is the last non-blank line of the last level's output. Level 1's two lines
  // appear in the log joined by " | ".
  EXPECT_EQ(j["error"], "mpeg4 gave up");
  EXPECT_EQ(j["convLevel"], 3);
  const std::string log = testing::read_file(data / "convert.log");
  EXPECT_NE(log.find(" level 1 (mf) failed: x264 [error]: broken | Conversion failed!\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("level 2"), std::string::npos) << "the same software encoder is not run twice";
  EXPECT_EQ(log.find("level 3"), std::string::npos) << "a final failure is not logged";
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  std::size_t x264_runs = 0;
  for (const auto& args : fake.calls())
    if (std::find(args.begin(), args.end(), "libx264") != args.end()) ++x264_runs;
  // Only one libx264 run, because a 12-second file is encoded as a single part.
  EXPECT_EQ(x264_runs, 1u) << "12 seconds: one part";
}

// The retry road against the real ffmpeg: its software H.264 encoder refuses a picture of odd
// width, so the parts fail at level 1 and are made again by the basic encoder at level 3, then
// joined with the sound track level 1 made. A launcher that passes every call on to the real
// ffmpeg records the command lines.
TEST_F(ConversionRoadTest, ARealRetryJoinsNewPartsWithTheKeptSound) {
  // Each ffmpeg run appends its arguments here as one JSON array per line.
  const fs::path calls_log = home / "ffmpeg-calls.log";
  // The launcher logs its arguments, then replaces itself with the real ffmpeg through execv, so
  // the program sees the real ffmpeg's output and exit status.
  testing::write_file(bin() / "ffmpeg", "#!" + testing::python_program() +
                                            "\nimport json, os, sys\nwith open(" + json::Value(calls_log.string()).dump() +
                                            ", 'a') as log:\n    log.write(json.dumps(sys.argv[1:]) + '\\n')\n"
                                            "os.execv('/usr/bin/ffmpeg', ['ffmpeg'] + sys.argv[1:])\n");
  fs::permissions(bin() / "ffmpeg", fs::perms::owner_all);
  fs::create_symlink("/usr/bin/ffprobe", bin() / "ffprobe");
  // 161x121 gives an odd width, which makes level 1 fail. The output's expected height of 121
  // shows the picture is kept at that size.
  const auto source = testing::make_bars_with_tone(media() / "odd.mkv", 24, "161x121", "mpeg4");
  start();

  auto j = settled(convert(source, "mp4_720"), 180s);
  ASSERT_EQ(j["status"], "done") << j.dump();
  EXPECT_EQ(j["convLevel"], 3);
  auto info = media_info(j["file"].get<std::string>())["value"];
  EXPECT_EQ(info["video"], "mpeg4") << info.dump();
  EXPECT_EQ(info["audio"], "aac") << info.dump();
  EXPECT_EQ(info["height"], 121);
  EXPECT_NEAR(info["duration"].get<double>(), 24.0, 0.6);

  const std::string log = testing::read_file(data / "convert.log");
  // One log line: level 1's failure. The level that succeeds is not logged.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(" level 1 (mf) failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("not divisible by 2"), std::string::npos) << log;

  std::vector<std::vector<std::string>> calls;
  std::istringstream lines(testing::read_file(calls_log));
  // Each line is a JSON array of argument strings, as the launcher wrote it.
  for (std::string line; std::getline(lines, line);) calls.push_back(json::parse_strict(line).value().get<std::vector<std::string>>());
  auto sorted = calls;
  std::sort(sorted.begin(), sorted.end());
  // Sorting brings equal command lines next to each other, so any adjacent pair means a command
  // ran twice.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "no command ran twice";
  // The sound track, the run whose last argument ends in "/audio.m4a", is made once and kept
  // across the retry.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& a) { return a.back().ends_with("/audio.m4a"); }),
            1);
  EXPECT_FALSE(fs::exists(media() / ".kivo-temp")) << "the temporary folders are gone";
}

// A film that carries its cover picture as its first video stream converts the film, in one
// piece and in parts alike; ffprobe tells the output's picture.
TEST_F(ConversionRoadTest, ACoverPictureAheadOfTheFilmIsLeftOut) {
  use_real_ffmpeg();
  const auto source = testing::make_clip_with_cover(media() / "film.mkv", 20);
  start();
  // The source's probe already reports the film's codec and height, not the cover picture's.
  auto info = media_info(source)["value"];
  ASSERT_EQ(info["video"], "h264") << info.dump();
  ASSERT_EQ(info["height"], 120);

  // 20 seconds of H.264 to encode: mp4_720 runs in parts; "mp4" copies; gif and avi in one piece.
  for (const std::string preset : {"mp4_720", "mp4", "gif", "avi", "3gp"}) {
    auto j = settled(convert(source, preset), 120s);
    ASSERT_EQ(j["status"], "done") << preset << ": " << j.dump();
    auto out = media_info(j["file"].get<std::string>())["value"];
    EXPECT_NE(out["video"], "png") << preset;
    // Every output keeps the film's height of 120, except 3gp, whose output is 144 high.
    EXPECT_EQ(out["height"], preset == "3gp" ? 144 : 120) << preset << ": " << out.dump();
  }
}

// Names in a script of three bytes a character: the stem gives way so that the name, with its
// suffix, its part label and a number for a taken name, fits a file name.
TEST_F(ConversionRoadTest, ALongNameInCjkFitsAFileName) {
  use_real_ffmpeg();
  std::string stem;
  // 80 characters of three bytes each make a 240-byte stem; with ".mp4" the name is 244 bytes.
  for (int i = 0; i < 80; ++i) stem += "\xE6\x98\xA0";
  const auto source = testing::make_bars_with_tone(media() / (stem + ".mp4"), 4, "160x120");
  ASSERT_EQ(source.filename().string().size(), 244u);
  start();
  struct Case {
    std::string preset, section;
  };
  // mp4 is converted twice, so the second copy needs " (1)". One case also adds a part label for
  // seconds 1 to 3.
  for (const auto& c : std::vector<Case>{{"mp4", ""}, {"mp4", ""}, {"mp4_720", "1-3"}, {"mp3_192", ""}}) {
    auto j = settled(convert(source, c.preset, c.section));
    ASSERT_EQ(j["status"], "done") << c.preset << ": " << j.dump();
    const fs::path file = j["file"].get<std::string>();
    // 255 bytes is the limit checked for a file name. Each name must still keep at least 60
    // characters (180 bytes) of the stem.
    EXPECT_LE(file.filename().string().size(), 255u);
    EXPECT_TRUE(file.filename().string().starts_with(stem.substr(0, 60 * 3))) << file;
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }
  // 77 characters make 231 bytes; with " (converted) (1).mp4" (20 bytes) the name totals 251
  // bytes.
  EXPECT_TRUE(fs::exists(media() / (stem.substr(0, 77 * 3) + " (converted) (1).mp4"))) << "the second copy's name";
  // 74 characters make 222 bytes; with " (720p) (0m01s-0m03s).mp4" (25 bytes) the name totals 247
  // bytes.
  EXPECT_TRUE(fs::exists(media() / (stem.substr(0, 74 * 3) + " (720p) (0m01s-0m03s).mp4")));
}

// A relative path would name a file in whatever folder the program was started from.
TEST_F(ConversionRoadTest, OnlyFullPathsAreConvertedOrInspected) {
  use_real_ffmpeg();
  testing::make_bars_with_tone(media() / "clip.mp4", 1);
  program.emplace(home.path(), std::vector<std::string>{}, std::map<std::string, std::optional<std::string>>{},
                  KIVO_PROGRAM, home.path());
  // Relative paths, a home-folder shorthand and an empty path are all refused by both commands
  // with the same text.
  for (const std::string path : {"Media/clip.mp4", "./Media/clip.mp4", "~/Media/clip.mp4", ""}) {
    auto info = media_info(path);
    EXPECT_EQ(info["ok"], false) << path;
    EXPECT_EQ(info["error"], "Give the file's full path, starting with \"/\".") << path;
    json::Value args = {{"id", nullptr}, {"path", path}, {"preset", "mp3_192"}, {"section", nullptr}};
    auto answer = program->invoke("convert_media", args.dump());
    EXPECT_EQ(answer["ok"], false) << path;
    EXPECT_EQ(answer["error"], "Give the file's full path, starting with \"/\".") << path;
  }
  // No refused conversion left a job behind.
  EXPECT_TRUE(program->invoke("get_state")["value"]["jobs"].empty());
  // The same file given by its full path is accepted, so only the form of the path caused the
  // refusals above.
  EXPECT_EQ(media_info(media() / "clip.mp4")["ok"], true);
}

// Runs conversions against a fake ffmpeg whose encodes never finish, to check that stopping a job
// leaves none of its processes running.
class StoppingParts : public ConversionRoadTest {
 protected:
  void SetUp() override {
    ConversionRoadTest::SetUp();
    fake.emplace(bin(), home.path());
    // A 95-second 1080p H.264 file with Opus sound, so mp4_720 re-encodes it in parts.
    fake->probe_answer("codec_name=h264\ncodec_type=video\nwidth=1920\nheight=1080\ncodec_name=opus\n"
                       "codec_type=audio\nduration=95\n");
    // Every encode hangs with a child of its own until it is killed.
    fake->rules(R"([
      {"when": ["color=c=black"], "exit": 1},
      {"when": ["-i"], "grandchild": true, "steps": 2, "hang": true}
    ])");
    // The fake never reads this file; it only has to exist for the path checks.
    testing::write_file(media() / "film.mkv", "not read by the fake");
  }
  // Starts a conversion and waits until its ffmpeg runs (two to four parts, by the processors, and
  // the sound) have started.
  std::string start_parts() {
    // Earlier conversions' runs are counted first, so only this conversion's new runs meet the
    // threshold of three.
    const std::size_t before = fake->calls().size();
    const std::string id = convert(media() / "film.mkv", "mp4_720");
    EXPECT_TRUE(testing::eventually(
        [&] {
          auto j = job(id);
          return fake->calls().size() >= before + 3 && j["status"] == "processing" &&
                 j["stage"].get<std::string>().starts_with("Converting in ");
        }))
        << job(id).dump();
    return id;
  }
  bool all_gone() const {
    // Checks every process the fake has recorded, from earlier conversions in the test as well, so
    // a process left over from an earlier stop also fails the check.
    for (int pid : fake->pids())
      if (!testing::process_gone(pid)) return false;
    return true;
  }
  std::optional<testing::FakeFfmpeg> fake;
};

TEST_F(StoppingParts, PauseCancelRemoveAndQuitLeaveNoFfmpegBehind) {
  // Overwrites the settings from SetUp before the program starts, so it reads maxConcurrent 1.
  testing::write_file(data / "settings.json", R"({"autostartInitialized":true,"maxConcurrent":1})");
  start();
  const std::string id = start_parts();
  EXPECT_EQ(program->invoke("pause", R"({"id":")" + id + R"("})")["ok"], true);
  EXPECT_TRUE(testing::eventually([&] { return job(id)["status"] == "paused"; })) << job(id).dump();
  // A paused conversion goes back to no progress and nothing downloaded.
  EXPECT_EQ(job(id)["progress"], 0.0);
  EXPECT_EQ(job(id)["downloaded"], 0);
  EXPECT_TRUE(testing::eventually([&] { return all_gone(); }));

  EXPECT_EQ(program->invoke("resume", R"({"id":")" + id + R"("})")["ok"], true);
  EXPECT_TRUE(testing::eventually([&] { return job(id)["status"] == "processing"; }));
  EXPECT_EQ(program->invoke("cancel", R"({"id":")" + id + R"("})")["ok"], true);
  EXPECT_TRUE(testing::eventually([&] { return job(id)["status"] == "canceled"; })) << job(id).dump();
  EXPECT_TRUE(testing::eventually([&] { return all_gone(); }));

  const std::string removed = start_parts();
  // deleteFile false: only the job is removed from the list.
  EXPECT_EQ(program->invoke("remove", R"({"id":")" + removed + R"(","deleteFile":false})")["ok"], true);
  EXPECT_TRUE(testing::eventually([&] { return job(removed).is_null(); }));
  EXPECT_TRUE(testing::eventually([&] { return all_gone(); }));
  // The temporary folder goes once the run has let go of the job, just after the job leaves the list.
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(media() / ".kivo-temp" / removed); }));

  start_parts();
  // The program may end before it answers: only that it ends, and what it leaves, count.
  testing::http_request("POST", program->base() + "/invoke/quit_app", "{}", {"X-Kivo-Token: " + program->token()});
  // An exit status of 0 is required; a wait that gives no status counts as -1 and fails.
  EXPECT_EQ(program->child().wait().value_or(-1), 0);
  EXPECT_TRUE(testing::eventually([&] { return all_gone(); }));
  // The conversion that was running when the program quit is stored as paused in jobs.json.
  EXPECT_NE(testing::read_file(data / "jobs.json").find("\"status\":\"paused\""), std::string::npos);
}

}  // namespace
}  // namespace kivo
