// The conversion run against the real queue: early failures with their texts, one part and
// several parts with their command lines and progress, the join, the encoder ladder with its
// convert.log lines, and pause, cancel and remove while ffmpeg runs. The fake ffmpeg plays each
// case; one conversion runs the real ffmpeg.
#include "convert/conversion_run.h"

#include <gtest/gtest.h>

#include "convert/media_probe.h"
#include "convert/presets.h"

#include "support/fake_ffmpeg.h"
#include "support/media_files.h"
#include "support/worker_harness.h"

namespace kivo::convert {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using queue::Job;
using queue::JobStatus;

constexpr std::string_view kVideo95 =
    "codec_name=vp9\ncodec_type=video\nwidth=1920\nheight=1080\ncodec_name=opus\ncodec_type=audio\nduration=95\n";

class ConversionRunTest : public ::testing::Test, public testing::WorkerHarness {
 protected:
  void SetUp() override {
    fs::create_directories(media());
    fake.emplace(tools(), dir.path());
    fake->probe_answer(std::string(kVideo95));
    // The hardware probe finds no encoder: conversions start at level 1.
    rules(R"([])");
  }
  fs::path media() const { return dir / "Media"; }
  // The fake's rules; the probe's test picture always fails first.
  void rules(const std::string& more) const {
    std::string all = R"([{"when": ["color=c=black"], "exit": 1})";
    const std::string inner = more.substr(1, more.size() - 2);
    if (inner.find_first_not_of(" \n") != std::string::npos) all += "," + inner;
    fake->rules(all + "]");
  }

  Job conversion(const std::string& id, const std::string& preset, const std::string& section = "") {
    const fs::path source = media() / "film.mkv";
    if (!fs::exists(source)) testing::write_file(source, "read only by the fake");
    Job j;
    j.id = id;
    j.url = j.sourceFile = source.string();
    j.kind = "convert";
    j.format = preset;
    j.site = "Converter";
    j.dir = media().string();
    j.section = section;
    j.eta = -1;
    if (const auto* p = find_preset(preset)) j.fileName = j.title = output_file_name(source, *p);
    return j;
  }

  // Runs the conversion with `processors` on a thread of its own, as the pump would.
  void start_conversion(const Job& job, unsigned processors = 8) {
    auto stop = admit(job);
    runner = std::thread([this, job, stop, processors] {
      ConversionOptions options;
      options.processors = processors;
      run_conversion(*queue::open_run(manager, job, stop), job, manager->folders(), options);
    });
  }
  void finish_conversion() {
    if (runner.joinable()) runner.join();
  }
  Job convert_now(const Job& job, unsigned processors = 8) {
    start_conversion(job, processors);
    finish_conversion();
    return *this->job(job.id);
  }
  // Runs each retry of the converted job `id` that the pump starts, as the pump would, until the
  // job ends.
  Job run_retries(const std::string& id) {
    for (std::size_t restarts = 0; as_left(id).status == JobStatus::queued; ++restarts) {
      std::optional<Job> again;
      EXPECT_TRUE(testing::eventually([&] {
        std::size_t seen = 0;
        for (const auto& j : started())
          if (j.id == id && seen++ == restarts) again = j;
        return again.has_value();
      }));
      if (!again) break;
      const auto stop = manager->with_jobs([&](queue::JobQueue& q) { return q.running.at(id).stop; });
      ConversionOptions options;
      options.processors = 8;
      run_conversion(*queue::open_run(manager, *again, stop), *again, manager->folders(), options);
    }
    return as_left(id);
  }
  void TearDown() override {
    if (runner.joinable()) {
      queue::stop_all(*manager);
      runner.join();
    }
  }

  std::vector<std::string> stages(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& e : job_events())
      if (e.id == id && (out.empty() || out.back() != e.stage)) out.push_back(e.stage);
    return out;
  }
  // The conversion's own ffmpeg runs (not the encoder probe's).
  std::vector<std::vector<std::string>> conversion_calls() const {
    std::vector<std::vector<std::string>> out;
    for (auto& a : fake->calls("ffmpeg"))
      if (std::find(a.begin(), a.end(), "-filter_complex") == a.end()) out.push_back(a);
    return out;
  }
  // The job as the run left it: the last "job" event (the harness's pump may restart a requeued job).
  Job as_left(const std::string& id) const {
    Job last;
    for (const auto& e : job_events())
      if (e.id == id && e.stage != "Starting…") last = e;
    return last;
  }
  bool all_gone() const {
    for (int pid : fake->pids())
      if (!testing::process_gone(pid)) return false;
    return true;
  }

  std::optional<testing::FakeFfmpeg> fake;
  std::thread runner;
};

TEST_F(ConversionRunTest, EarlyFailuresCarryTheirTexts) {
  struct Case {
    std::string name, preset, probe, error;
    bool remove_source = false;
  };
  const std::vector<Case> cases = {
      {"unknown preset", "webm", std::string(kVideo95), "Unknown format."},
      {"source gone", "mp4", std::string(kVideo95), "The original file was moved or deleted.", true},
      {"no sound", "mp3_192", "codec_name=h264\ncodec_type=video\nduration=5\n", "This file has no sound to convert."},
      {"no picture", "mp4_720", "codec_name=aac\ncodec_type=audio\nduration=5\n",
       "This file has no video picture - pick an audio format instead."},
      {"only a cover picture", "gif", "codec_name=mp3\ncodec_type=audio\ncodec_name=mjpeg\ncodec_type=video\n",
       "This file has no video picture - pick an audio format instead."},
      {"nothing read", "avi", "", "This file has no video picture - pick an audio format instead."},
  };
  int n = 0;
  for (const auto& c : cases) {
    fake->probe_answer(c.probe);
    Job j = conversion("early" + std::to_string(n++), c.preset);
    if (c.remove_source) j.sourceFile = (media() / "gone.mkv").string();
    const Job done = convert_now(j);
    EXPECT_EQ(done.status, JobStatus::error) << c.name;
    EXPECT_EQ(done.error, c.error) << c.name;
    EXPECT_EQ(done.convLevel, 0) << c.name << ": never retried";
  }
  EXPECT_TRUE(conversion_calls().empty()) << "nothing was converted";
}

TEST_F(ConversionRunTest, OnePartWithItsStagesAndCommandLine) {
  fake->probe_answer("codec_name=h264\ncodec_type=video\nwidth=640\nheight=360\ncodec_name=aac\ncodec_type=audio\n"
                     "duration=12\n");
  rules(R"([{"when": ["libmp3lame"], "noise": true, "steps": 4, "step_sleep": 0.1}])");
  const Job done = convert_now(conversion("one", "mp3_192", "2-7.5"));
  ASSERT_EQ(done.status, JobStatus::done) << done.error;
  EXPECT_EQ(done.file, (media() / "film (192k).mp3").string());
  EXPECT_EQ(done.progress, 100.0);
  const auto calls = conversion_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{
                          "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-ss", "2.000", "-t", "5.500", "-i",
                          "file:" + (media() / "film.mkv").string(), "-vn", "-map", "0:a:0", "-c:a", "libmp3lame",
                          "-b:a", "192k", "-progress", "pipe:1", "-nostats",
                          "file:" + (media() / ".kivo-temp" / "one" / "film (192k).mp3").string()}));
  const auto seen = stages("one");
  EXPECT_EQ(seen.front(), "Reading the file…");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Converting"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Saving…"), seen.end());
  EXPECT_FALSE(fs::exists(media() / ".kivo-temp"));
}

TEST_F(ConversionRunTest, FourPartsJoinedWithTheSound) {
  rules(R"([{"when": ["-progress"], "steps": 4, "step_sleep": 0.35}])");
  const Job done = convert_now(conversion("parts", "mp4_720"));
  ASSERT_EQ(done.status, JobStatus::done) << done.error;
  EXPECT_EQ(done.file, (media() / "film (720p).mp4").string());

  const auto calls = conversion_calls();
  ASSERT_EQ(calls.size(), 6u);  // four parts, the sound, the join
  const fs::path temp = media() / ".kivo-temp" / "parts";
  // The five side by side may log in any order; each is known by its output.
  auto writing = [&](const std::string& name) {
    for (const auto& a : calls)
      if (a.back() == "file:" + (temp / name).string()) return a;
    return std::vector<std::string>{};
  };
  const std::vector<std::string> seeks = {"0.000", "23.750", "47.500", "71.250"};
  for (unsigned i = 0; i < 4; ++i) {
    const auto a = writing("part" + std::to_string(i) + ".mp4");
    ASSERT_GT(a.size(), 7u) << "part " << i;
    EXPECT_EQ(a[5], "-ss");
    EXPECT_EQ(a[6], seeks[i]);
    EXPECT_EQ(std::find(a.begin(), a.end(), "-t") != a.end(), i < 3) << "only the last part runs to the end";
  }
  EXPECT_FALSE(writing("audio.m4a").empty());
  EXPECT_EQ(calls[5], (std::vector<std::string>{
                          "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i",
                          "file:" + (temp / "parts.txt").string(), "-i", "file:" + (temp / "audio.m4a").string(),
                          "-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "-movflags", "+faststart",
                          "file:" + (temp / "film (720p).mp4").string()}));

  // Merged progress with the speed once the first second has passed, then the join.
  const auto events = job_events();
  bool speed_shown = false;
  double last_progress = 0;
  for (const auto& e : events) {
    if (e.id != "parts" || e.status != JobStatus::processing) continue;
    EXPECT_GE(e.progress, last_progress) << "progress never falls";
    last_progress = e.progress;
    EXPECT_EQ(e.stage.find("graphics card"), std::string::npos) << "the processor encodes: " << e.stage;
    if (e.stage.starts_with("Converting in 4 parts · ") && e.stage.ends_with("× speed")) {
      speed_shown = true;
      EXPECT_GT(e.progress, 0);
      EXPECT_LE(e.progress, 99);
      EXPECT_GE(e.eta, 0);
    }
  }
  EXPECT_TRUE(speed_shown);
  const auto seen = stages("parts");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Joining the parts…"), seen.end());
}

TEST_F(ConversionRunTest, PartsFollowTheProcessorsAndTheLevel) {
  rules(R"([{"when": ["-progress"], "steps": 1}])");
  struct Case {
    unsigned processors;
    std::uint8_t level;
    std::size_t runs;  // parts, the sound and the join
  };
  const std::vector<Case> cases = {{2, 1, 4}, {3, 2, 5}, {1, 3, 4}};
  std::size_t before = 0;
  int n = 0;
  for (const auto& c : cases) {
    Job j = conversion("p" + std::to_string(n++), "mp4_480");
    j.convLevel = c.level;
    EXPECT_EQ(convert_now(j, c.processors).status, JobStatus::done);
    const auto calls = conversion_calls();
    EXPECT_EQ(calls.size() - before, c.runs) << c.processors << " processors";
    before = calls.size();
  }
}

// The levels, each with the stage that names it, and each command run once: without a usable
// hardware encoder the software encoder runs, then the basic one; with one, the graphics card
// first. Each retry is its own job here, at the level the one before asked for.
TEST_F(ConversionRunTest, TheLadderRunsEachEncoderOnceAndNamesIt) {
  struct Case {
    std::string name;
    bool nvenc_works;
    // per attempt: the stage while it runs, then what it leaves (a retry stage or the error)
    std::vector<std::pair<std::string, std::string>> attempts;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"no hardware encoder",
       false,
       {{"Converting in 4 parts", "Retrying with the basic encoder…"}, {"Converting in 4 parts", "mpeg4: no"}},
       {"level 1 (mf) failed: "}},
      {"NVENC",
       true,
       {{"Converting in 2 parts on the graphics card (NVIDIA NVENC)", "Retrying without the graphics card…"},
        {"Converting in 4 parts", "Retrying with the basic encoder…"},
        {"Converting in 4 parts", "mpeg4: no"}},
       {"level 0 (nvenc) failed: nvenc: no", "level 1 (nvenc) failed: x264: no"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh ffmpeg of its own, so the encoder probe runs again.
    const fs::path tools_dir = tools();
    fake.reset();
    fs::remove_all(tools_dir);
    fake.emplace(tools_dir, dir.path());
    fake->probe_answer(std::string(kVideo95));
    fake->rules(std::string(R"([{"when": ["color=c=black", "h264_nvenc"], "exit": )") + (c.nvenc_works ? "0" : "1") +
                R"(}, {"when": ["color=c=black"], "exit": 1},
                  {"when": ["h264_nvenc"], "exit": 1, "err": ["nvenc: no"]},
                  {"when": ["libx264"], "exit": 1, "err": ["x264: no"]},
                  {"when": ["mpeg4"], "exit": 1, "err": ["mpeg4: no"]}])");
    fs::remove(dir / "convert.log");
    std::uint8_t level = 0;
    std::vector<std::string> encoders;  // the video encoder of each attempt
    for (std::size_t a = 0; a < c.attempts.size(); ++a) {
      const std::string id = "ladder" + std::to_string(n++);
      Job j = conversion(id, "mp4_720");
      j.convLevel = level;
      const std::size_t before = conversion_calls().size();
      convert_now(j);
      const Job left = as_left(id);
      const auto seen = stages(id);
      EXPECT_NE(std::find(seen.begin(), seen.end(), c.attempts[a].first), seen.end()) << c.name << " attempt " << a;
      if (a + 1 < c.attempts.size()) {
        EXPECT_EQ(left.status, JobStatus::queued) << c.name << " attempt " << a;
        EXPECT_EQ(left.stage, c.attempts[a].second) << c.name << " attempt " << a;
        std::vector<std::string> left_behind;
        for (const auto& e : fs::directory_iterator(media() / ".kivo-temp" / id))
          left_behind.push_back(e.path().filename().string());
        std::sort(left_behind.begin(), left_behind.end());
        EXPECT_EQ(left_behind, (std::vector<std::string>{"audio.m4a", "audio.m4a.made"}))
            << "of the failed attempt's files only the sound track stays";
        level = left.convLevel;
      } else {
        EXPECT_EQ(left.status, JobStatus::error) << c.name;
        EXPECT_EQ(left.error, c.attempts[a].second) << c.name;
      }
      const auto calls = conversion_calls();
      for (std::size_t i = before; i < calls.size(); ++i) {
        auto codec = std::find(calls[i].begin(), calls[i].end(), "-c:v");
        if (codec != calls[i].end() && (encoders.empty() || encoders.back() != *(codec + 1)))
          encoders.push_back(*(codec + 1));
      }
    }
    // No encoder twice, whatever stage the job showed.
    auto sorted = encoders;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << c.name;
    EXPECT_EQ(encoders.size(), c.attempts.size()) << c.name;

    const std::string log = testing::read_file(dir / "convert.log");
    std::istringstream lines(log);
    std::vector<std::string> logged;
    for (std::string line; std::getline(lines, line);) logged.push_back(line.substr(line.find(' ') + 1));
    ASSERT_EQ(logged.size(), c.logged.size()) << log;
    for (std::size_t i = 0; i < logged.size(); ++i)
      EXPECT_TRUE(logged[i].starts_with(c.logged[i])) << logged[i];
  }
  // Four parts ran side by side: the error lines of all of them, as they came, joined.
  const std::string log = testing::read_file(dir / "convert.log");
  EXPECT_NE(log.find("level 1 (nvenc) failed: x264: no | x264: no | x264: no | x264: no\n"), std::string::npos) << log;
}

// A conversion in parts retried at the next level runs again only what changed: the parts with
// the next encoder and the join, never the sound step, whose track the join takes as it was made.
// A sound step that failed would fail the same at every level: its own error ends the job at once.
TEST_F(ConversionRunTest, ARetryRunsOnlyWhatChanged) {
  struct Case {
    std::string name, rules;
    JobStatus status;
    std::string error;
    std::size_t runs;      // the conversion's ffmpeg runs of both levels
    std::uint8_t level;    // the job's level at its end (it was queued at 0)
    std::string logged;    // convert.log's line, "" for none
  };
  const std::string parts_fail = R"({"when": ["libx264"], "exit": 1, "err": ["x264: no"]})";
  const std::string sound_fails = R"({"when": ["0:a:0 -vn"], "exit": 1, "err": ["aac: no", " "]})";
  const std::vector<Case> cases = {
      {"the next level succeeds", "[" + parts_fail + "]", JobStatus::done, "", 10, 3,
       "level 1 (mf) failed: x264: no | x264: no | x264: no | x264: no"},
      {"the next level fails too", "[" + parts_fail + R"(, {"when": ["mpeg4"], "exit": 1, "err": ["mpeg4: no"]}])",
       JobStatus::error, "mpeg4: no", 9, 3, "level 1 (mf) failed: x264: no | x264: no | x264: no | x264: no"},
      {"the sound fails", "[" + sound_fails + "]", JobStatus::error, "aac: no", 5, 0, ""},
      // The parts print their errors after the sound's: the sound's own error still ends the job.
      {"the sound and the parts fail",
       "[" + sound_fails + R"(, {"when": ["libx264"], "exit": 1, "err": ["x264: no"], "steps": 2, "step_sleep": 0.5}])",
       JobStatus::error, "aac: no", 5, 0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rules(c.rules);
    fs::remove(dir / "convert.log");
    const std::size_t before = conversion_calls().size();
    const Job j = conversion("retry" + std::to_string(n++), "mp4_720");
    convert_now(j);
    const Job left = run_retries(j.id);
    EXPECT_EQ(left.status, c.status);
    EXPECT_EQ(left.error, c.error);
    EXPECT_EQ(left.convLevel, c.level);

    auto calls = conversion_calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(calls.size(), c.runs);
    auto sorted = calls;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "no command ran twice";
    const std::string track = "file:" + (media() / ".kivo-temp" / left.id / "audio.m4a").string();
    const auto sound_runs = std::count_if(calls.begin(), calls.end(), [&](const auto& a) { return a.back() == track; });
    EXPECT_EQ(sound_runs, 1);
    if (c.status == JobStatus::done) {
      const auto& join = calls.back();
      EXPECT_NE(std::find(join.begin(), join.end(), "concat"), join.end());
      EXPECT_NE(std::find(join.begin(), join.end(), track), join.end()) << "the kept track is joined";
      EXPECT_EQ(left.file, (media() / "film (720p).mp4").string());
    }

    const std::string log = fs::exists(dir / "convert.log") ? testing::read_file(dir / "convert.log") : "";
    if (c.logged.empty()) {
      EXPECT_EQ(log, "") << "a final failure is not logged";
    } else {
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      EXPECT_TRUE(log.ends_with(" " + c.logged + "\n")) << log;
    }
  }
}

// A kept sound track is the track of the source as it was: a source changed before the retry gets
// its sound made again.
TEST_F(ConversionRunTest, AKeptSoundTrackOfAChangedSourceIsMadeAgain) {
  rules(R"([{"when": ["libx264"], "exit": 1, "err": ["x264: no"]}])");
  const Job j = conversion("changed", "mp4_720");
  convert_now(j);
  ASSERT_EQ(as_left("changed").status, JobStatus::queued);
  testing::write_file(j.sourceFile, "another film, of another size");
  const Job left = run_retries(j.id);
  EXPECT_EQ(left.status, JobStatus::done) << left.error;
  const std::string track = "file:" + (media() / ".kivo-temp" / "changed" / "audio.m4a").string();
  const auto calls = conversion_calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [&](const auto& a) { return a.back() == track; }), 2);
}

TEST_F(ConversionRunTest, FailuresThatNoSimplerEncoderMends) {
  struct Case {
    std::string name, preset, probe, error;
  };
  const std::vector<Case> cases = {
      {"a stream copy", "mkv", std::string(kVideo95), "copy: no"},
      {"sound only", "mp3_320", std::string(kVideo95), "copy: no"},
      {"a GIF: every level runs the same", "gif", std::string(kVideo95), "copy: no"},
      {"an AVI", "avi", std::string(kVideo95), "copy: no"},
      {"a 3GP", "3gp", std::string(kVideo95), "copy: no"},
      {"an AV1 source", "mp4_480",
       "codec_name=av1\ncodec_type=video\nheight=1080\ncodec_name=opus\ncodec_type=audio\nduration=5\n",
       "This video is AV1, and this PC's graphics card can't decode AV1. Download it again with \"Prefer H.264\" on "
       "(Settings), then convert."},
  };
  rules(R"([{"when": ["-c:v libx264"], "exit": 1, "err": ["x264: no"]}, {"when": ["-i"], "exit": 1, "err": ["copy: no"]}])");
  int n = 0;
  for (const auto& c : cases) {
    fake->probe_answer(c.probe);
    Job j = conversion("final" + std::to_string(n++), c.preset);
    if (c.name == "an AV1 source") j.convLevel = 3;
    const Job done = convert_now(j);
    EXPECT_EQ(done.status, JobStatus::error) << c.name;
    EXPECT_EQ(done.error, c.error) << c.name;
    EXPECT_EQ(done.convLevel, c.name == "an AV1 source" ? 3 : 0) << c.name;
  }
  EXPECT_EQ(conversion_calls().size(), cases.size()) << "one run each, never the same again";
  EXPECT_FALSE(fs::exists(dir / "convert.log"));
}

TEST_F(ConversionRunTest, AJoinThatFailsOrAnEmptyOutputIsRetried) {
  rules(R"([{"when": ["concat"], "exit": 1, "err": ["parts.txt: Invalid data found"]}, {"when": ["-progress"], "steps": 1}])");
  convert_now(conversion("join", "mp4_720"));
  EXPECT_EQ(as_left("join").convLevel, 3) << "level 2 would run the same encoder";
  EXPECT_TRUE(testing::read_file(dir / "convert.log").ends_with(" level 1 (mf) failed: parts.txt: Invalid data found\n"));
  EXPECT_FALSE(fs::exists(media() / ".kivo-temp" / "join" / "parts.txt")) << "emptied for the retry";

  fake->probe_answer("codec_name=h264\ncodec_type=video\ncodec_name=aac\ncodec_type=audio\nduration=5\n");
  rules(R"([{"when": ["-progress"], "bytes": 0}])");
  convert_now(conversion("empty", "mp4_480"));
  const Job empty = as_left("empty");
  EXPECT_EQ(empty.status, JobStatus::queued);
  EXPECT_EQ(empty.convLevel, 3);
}

TEST_F(ConversionRunTest, ConverterThatCannotStart) {
  fs::remove(tools() / "ffmpeg");
  const Job done = convert_now(conversion("nostart", "mp3_128"));
  EXPECT_EQ(done.status, JobStatus::error);
  EXPECT_EQ(done.error, "Could not start the converter: No such file or directory");
}

TEST_F(ConversionRunTest, ASectionOfASourceOfUnknownLengthIsStillCut) {
  fake->probe_answer("codec_name=aac\ncodec_type=audio\nduration=N/A\n");
  const Job done = convert_now(conversion("cut", "mp3_128", "80-165"));
  ASSERT_EQ(done.status, JobStatus::done) << done.error;
  const auto calls = conversion_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(calls[0].begin() + 5, calls[0].begin() + 9),
            (std::vector<std::string>{"-ss", "80.000", "-t", "85.000"}));
}

// The sound track is encoded beside the parts and may well end last: the bar and the time left
// follow it, never standing at 99 % with no time left while it still runs.
TEST_F(ConversionRunTest, TheBarFollowsASoundTrackThatEndsLast) {
  // The parts end at once; the sound track gets halfway through the 95 s and goes on.
  rules(R"([{"when": ["0:a:0 -vn"], "seconds": 47.5, "steps": 2, "hang": true},
            {"when": ["-an"], "seconds": 23.75, "steps": 1}])");
  start_conversion(conversion("slowsound", "mp4_720"));
  ASSERT_TRUE(testing::eventually([&] {
    const auto now = job("slowsound");
    return now && now->progress == 50 && now->eta > 0;
  })) << "the bar did not stand halfway with time left";
  for (const auto& e : job_events()) {
    if (e.id != "slowsound") continue;
    EXPECT_LE(e.progress, 50) << e.stage;
  }
  queue::cancel_job(*manager, "slowsound");
  finish_conversion();
  EXPECT_TRUE(testing::eventually([&] { return all_gone(); }));
}

class StoppingAConversion : public ConversionRunTest, public ::testing::WithParamInterface<queue::StopReason> {};

TEST_P(StoppingAConversion, LeavesNoFfmpegAndEndsAsAsked) {
  rules(R"([{"when": ["-i"], "grandchild": true, "steps": 2, "hang": true}])");
  const Job j = conversion("stopped", "mp4_720");
  start_conversion(j);
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto now = job("stopped");
        return now && now->stage.starts_with("Converting in 4 parts") && conversion_calls().size() == 5 &&
               fake->pids().size() >= 10;
      },
      60s));  // ten Python fakes start slowly on a busy machine
  switch (GetParam()) {
    case queue::StopReason::pause: queue::pause_job(*manager, "stopped"); break;
    case queue::StopReason::cancel: queue::cancel_job(*manager, "stopped"); break;
    default: queue::remove_job(*manager, "stopped", false); break;
  }
  finish_conversion();
  EXPECT_TRUE(testing::eventually([&] { return all_gone(); }));
  const auto now = job("stopped");
  const fs::path temp = media() / ".kivo-temp" / "stopped";
  switch (GetParam()) {
    case queue::StopReason::pause:
      ASSERT_TRUE(now);
      EXPECT_EQ(now->status, JobStatus::paused);
      EXPECT_EQ(now->progress, 0);
      EXPECT_EQ(now->downloaded, 0u);
      EXPECT_EQ(now->eta, -1);
      EXPECT_EQ(now->stage, "");
      EXPECT_TRUE(fs::is_empty(temp));
      break;
    case queue::StopReason::cancel:
      ASSERT_TRUE(now);
      EXPECT_EQ(now->status, JobStatus::canceled);
      EXPECT_EQ(now->progress, 0);
      EXPECT_FALSE(fs::exists(temp));
      break;
    default:
      EXPECT_FALSE(now);
      EXPECT_FALSE(fs::exists(temp));
      EXPECT_EQ(shell->events_named("job-removed").size(), 1u);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(PauseCancelRemove, StoppingAConversion,
                         ::testing::Values(queue::StopReason::pause, queue::StopReason::cancel,
                                           queue::StopReason::remove));

// Debian's ffprobe, and its ffmpeg or a launcher in front of it; a film made in Media and
// converted to "mp4_480" with 4 processors.
class ConversionRunReal : public ::testing::Test, public testing::WorkerHarness {
 protected:
  void SetUp() override {
    fs::create_directories(media());
    fs::create_symlink("/usr/bin/ffprobe", tools() / "ffprobe");
  }
  fs::path media() const { return dir / "Media"; }
  void use_real_ffmpeg() const { fs::create_symlink("/usr/bin/ffmpeg", tools() / "ffmpeg"); }
  Job to_480(const std::string& id, const fs::path& source) const {
    Job j;
    j.id = id;
    j.url = j.sourceFile = source.string();
    j.kind = "convert";
    j.format = "mp4_480";
    j.dir = media().string();
    j.fileName = output_file_name(source, *find_preset("mp4_480"));
    return j;
  }
  void convert(const Job& j) {
    auto stop = admit(j);
    ConversionOptions options;
    options.processors = 4;
    run_conversion(*queue::open_run(manager, j, stop), j, manager->folders(), options);
  }
};

TEST_F(ConversionRunReal, RealFfmpegInParts) {
  use_real_ffmpeg();
  const auto source = testing::make_bars_with_tone(media() / "it's a \\ clip.mp4", 25, "160x120");
  convert(to_480("real", source));
  const auto done = *job("real");
  ASSERT_EQ(done.status, JobStatus::done) << done.error;
  EXPECT_EQ(done.file, (media() / "it's a _ clip (480p).mp4").string());  // the name is made safe
  const auto facts = probe_media(tools(), done.file);
  EXPECT_EQ(facts.video, "h264");
  EXPECT_EQ(facts.audio, "aac");
  EXPECT_NEAR(facts.duration, 25, 0.5);
}

// A source whose frames the parts' starts fall between (157 frames at 5 a second, in 4 parts: the
// second and third start 3/4 and 1/2 of a frame before a frame): the joined film holds each frame
// once and lasts as long as its source.
TEST_F(ConversionRunReal, AJoinedFilmHoldsEachFrameOfItsSourceOnce) {
  use_real_ffmpeg();
  const auto source = testing::make_counted_frames(media() / "count.mp4", 157, 5);
  const auto before = testing::count_video(source);
  ASSERT_EQ(before.frames, 157u);
  convert(to_480("frames", source));
  const auto done = *job("frames");
  ASSERT_EQ(done.status, JobStatus::done) << done.error;
  const auto events = job_events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Job& e) { return e.stage == "Joining the parts…"; }))
      << "it ran in parts";
  const auto after = testing::count_video(done.file);
  EXPECT_EQ(after.frames, before.frames);
  EXPECT_NEAR(after.seconds, before.seconds, 0.01);
}

// ffmpeg as Debian has it, but reading the source for the sound track only as fast as it plays:
// the parts end long before the sound track. Until it ends, the bar stands below 99 % with time
// left.
TEST_F(ConversionRunReal, TheBarWaitsForASoundTrackThatEndsLast) {
  const fs::path marks = dir / "marks";
  fs::create_directories(marks);
  // Each run leaves a mark when it ends: "part-<pid>" for a part, "sound" for the sound track.
  testing::write_file(tools() / "ffmpeg",
                      "#!/bin/sh\n"
                      "case \" $* \" in\n"
                      "  *\" 0:a:0 -vn \"*) /usr/bin/ffmpeg -readrate 1 \"$@\"; code=$?; touch '" +
                          (marks / "sound").string() +
                          "'; exit $code ;;\n"
                          "  *\" -an \"*) /usr/bin/ffmpeg \"$@\"; code=$?; touch '" +
                          (marks / "part-").string() +
                          "'$$; exit $code ;;\n"
                          "esac\n"
                          "exec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(tools() / "ffmpeg", fs::perms::owner_all);
  const auto source = testing::make_bars_with_tone(media() / "film.mp4", 40, "160x120");
  std::thread runner([&, j = to_480("bar", source)] { convert(j); });
  auto parts_ended = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(marks)) n += e.path().filename().string().starts_with("part-");
    return n;
  };
  const bool parts_done = testing::eventually([&] { return parts_ended() == 4; });
  // Once the parts have ended, the bar waits on the sound track alone: it tells a speed and a time
  // left as soon as a second of the run has passed, however fast the parts were.
  auto told = [&] {
    const auto j = job("bar");
    return j && j->eta > 0 && j->stage.ends_with("× speed");
  };
  const bool updated = parts_done && testing::eventually(told);
  const auto now = job("bar");
  const bool sound_running = !fs::exists(marks / "sound");
  queue::cancel_job(*manager, "bar");
  runner.join();
  ASSERT_TRUE(parts_done) << "the four parts did not end";
  ASSERT_TRUE(now);
  ASSERT_TRUE(updated) << "no speed or time left was told: " << now->stage << ", eta " << now->eta;
  ASSERT_TRUE(sound_running) << "the sound track ended before the parts had: nothing was shown";
  EXPECT_LT(now->progress, 99) << now->stage;
  EXPECT_GT(now->eta, 0) << now->stage;
  EXPECT_TRUE(now->stage.ends_with("× speed")) << now->stage;
}

}  // namespace
}  // namespace kivo::convert
