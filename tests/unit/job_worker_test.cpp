// The download worker end to end: the fake engine and the fake aria2c in a tools folder, the real
// download manager, and the "job" events the recording shell saw.
#include "workers/job_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "json/parse.h"
#include "queue/job_commands.h"
#include "queue/job_temp.h"
#include "queue/name_room.h"
#include "support/worker_harness.h"
#include "workers/hosted_files.h"
#include "workers/hosted_run.h"

namespace kivo::workers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using queue::Job;
using queue::JobStatus;
using testing::process_gone;
using testing::eventually;

// Each test gets its own harness folder with the fake programs' scenario files and call log in it,
// and a tools folder whose programs stand in for the real ones; the scenario helpers must write a
// file before `start` or `run`, because the fake programs read it when they are launched.
class JobWorkerTest : public ::testing::Test, public testing::WorkerHarness {
 protected:
  // `setenv` changes the whole process, so the probe variable is cleared here; without that, a
  // scenario set by an earlier test's `probe_plays` would still be in force for the next test.
  void SetUp() override {
    ::setenv("KIVO_FAKE_LOG", (dir / "calls.log").c_str(), 1);
    ::setenv("KIVO_FAKE_SCENARIO", (dir / "engine.json").c_str(), 1);
    ::setenv("KIVO_FAKE_ARIA2C_SCENARIO", (dir / "aria2c.json").c_str(), 1);
    ::unsetenv("KIVO_FAKE_PROBE_SCENARIO");
    // Only the engine is installed for every test; the tests that need aria2c install it
    // themselves, and one test deletes this engine to see a start fail.
    install_tool("yt-dlp", testing::fake_program("fake_engine.py"));
  }

  // Overwrites the engine's scenario; a JSON array of steps that the fake engine runs in order
  // (print to out or err, write a file, wait, exit).
  void engine_plays(const std::string& steps) { kivo::testing::write_file(dir / "engine.json", steps); }
  void aria2c_plays(const std::string& steps) { kivo::testing::write_file(dir / "aria2c.json", steps); }
  // Unlike the other two helpers, this one also sets the probe variable, so only tests that call
  // it give the fake a probe scenario.
  void probe_plays(const std::string& steps) {
    kivo::testing::write_file(dir / "probe.json", steps);
    ::setenv("KIVO_FAKE_PROBE_SCENARIO", (dir / "probe.json").c_str(), 1);
  }

  // The fake programs' log: one JSON object per call, and one per child they started.
  std::vector<json::Value> log() const {
    // The log keeps growing across the runs of one test, so callers that look at a single run
    // either remove it first or count the entries from before the run.
    std::vector<json::Value> entries;
    std::ifstream in(dir / "calls.log");
    // A line that does not parse strictly, such as one the fake has only half written, is skipped
    // rather than failing the read.
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse_strict(line)) entries.push_back(*v);
    return entries;
  }
  // Entries without a "program" key, such as the ones for spawned children, are left out; calls
  // come back in the order they were logged.
  std::vector<std::vector<std::string>> calls_of(const std::string& program) const {
    std::vector<std::vector<std::string>> calls;
    for (const auto& e : log())
      if (e.contains("program") && e["program"] == program) calls.push_back(e["argv"].get<std::vector<std::string>>());
    return calls;
  }
  // Returns the pid from the first entry that has one, and stays empty until the fake has logged
  // its child, so callers poll it with `eventually`.
  std::optional<pid_t> logged_child() const {
    for (const auto& e : log())
      if (e.contains("child_pid")) return e["child_pid"].get<pid_t>();
    return std::nullopt;
  }

  // Looks through every "job" event the recording shell has seen so far, not only the latest one,
  // so a state that was shown only briefly still counts.
  bool saw_event(const std::function<bool(const Job&)>& match) const {
    auto events = job_events();
    return std::any_of(events.begin(), events.end(), match);
  }

  // A scenario step that holds the fake program until the test opens the gate `name`. The bar
  // shows a progress line on its next beat, and a line the next one follows before that beat is
  // never shown: a program that sleeps between the two only makes that rare, as a busy machine may
  // have the worker read both at once.
  std::string gate(const std::string& name) const {
    // The path goes through `json::Value::dump` so it comes out as a quoted JSON string with any
    // special characters escaped before it is spliced into the scenario text.
    return R"({"wait_file": )" + json::Value((dir / ("gate-" + name)).string()).dump() + "}";
  }
  // Waits until an event matches, then opens the gate `name` either way; whether one matched.
  bool shown_then_open(const std::string& name, const std::function<bool(const Job&)>& match) const {
    // The gate is opened whether or not a match was seen, so a failed expectation does not leave
    // the fake program waiting and the later `join` can still finish.
    const bool shown = eventually([&] { return saw_event(match); });
    kivo::testing::write_file(dir / ("gate-" + name), "");
    return shown;
  }

  // This is the same per-job path the worker uses: the job's folder, then the shared hidden
  // folder, then the id.
  fs::path temp_of(const Job& j) const { return queue::job_temp_dir(j.dir, j.id); }
};

// Each gate holds the engine until the test has seen the progress line before it, so no line is
// overtaken by the next one between two beats of the progress bar.
TEST_F(JobWorkerTest, AudioDownloadReportsProgressAndEndsInItsCategoryFolder) {
  engine_plays(R"([
    {"out": "[qtltitle] Song"},
    {"out": "[qtlsite] Example|215.5"},
    {"out": "[qtlfmt] 251|1000"},
    {"out": "[qtl] downloading|500|1000|NA|250.5|2"},)" +
               gate("half") + R"(,
    {"out": "[qtl] downloading|1000|1000|NA|300|0"},)" +
               gate("whole") + R"(,
    {"out": "[qtl] finished|1000|1000|NA|NA|NA"},
    {"out": "[qtlpp] started|ExtractAudio"},
    {"write_file": "Song.MP3", "bytes": 1234},
    {"out": "[qtlfile] {dir}/Song.MP3"}
  ])");
  Job j = make_job("a1", "audio", "https://media.example.com/track/9");
  // With `autoDir` set, the finished file is moved into a category folder under downloads, which
  // for an audio job is "Music".
  j.autoDir = true;
  start(j);
  // The first readout is 500 of 1000 bytes, so the expected progress is 500/1000 × 100 = 50.0,
  // with speed and eta taken straight from the line.
  EXPECT_TRUE(shown_then_open("half", [](const Job& e) {
    return e.stage == "Downloading audio" && e.progress == 50.0 && e.downloaded == 500 && e.total == 1000 &&
           e.speed == 250.5 && e.eta == 2;
  }));
  // At 1000 of 1000 bytes the progress is still expected to be 99.5 and not 100, because the run
  // has not finished yet; only the finished job shows 100.
  EXPECT_TRUE(shown_then_open("whole", [](const Job& e) { return e.speed == 300 && e.progress == 99.5; }));
  ASSERT_TRUE(join());

  auto done = job("a1");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, JobStatus::done) << done->error;
  EXPECT_EQ(done->file, (downloads() / "Music" / "Song.MP3").string());
  EXPECT_EQ(fs::file_size(done->file), 1234u);
  EXPECT_EQ(done->title, "Song");
  EXPECT_EQ(done->site, "Example");
  EXPECT_EQ(done->duration, 215.5);
  EXPECT_EQ(done->progress, 100.0);
  // After a successful move the job's temporary folder is gone.
  EXPECT_FALSE(fs::exists(temp_of(j)));

  EXPECT_TRUE(saw_event([](const Job& e) { return e.title == "Song" && e.status == JobStatus::running; }));
  EXPECT_TRUE(saw_event([](const Job& e) {
    // The "[qtlpp] started|ExtractAudio" line turns the job to processing with a conversion stage,
    // and it clears the speed and eta that the download had left.
    return e.status == JobStatus::processing && e.stage == "Converting to mp3" && e.speed == 0 && e.eta == -1;
  }));

  const auto calls = calls_of("yt-dlp");
  ASSERT_EQ(calls.size(), 1u);
  const auto& argv = calls[0];
  // The engine must write into the job's temporary folder, which it is given through "-P", and the
  // URL is always its last argument.
  auto p = std::find(argv.begin(), argv.end(), "-P");
  ASSERT_NE(p, argv.end());
  EXPECT_EQ(*std::next(p), temp_of(j).string());
  EXPECT_EQ(argv.back(), j.url);
  const auto entry = log().front();
  // The first log entry is the engine's own call; its environment shows UTF-8 output forced and
  // the tools folder placed ahead of the rest of PATH.
  EXPECT_EQ(entry["env"]["PYTHONIOENCODING"], "utf-8");
  EXPECT_NE(entry["env"]["PATH"].get<std::string>().find(tools().string() + ":"), std::string::npos);
}

TEST_F(JobWorkerTest, AResultNameThatIsNotUtf8IsDeliveredUnderItsNearestValidName) {
  // "Caf\xc3\xa9 \xff.mp4": one byte that no UTF-8 text holds, as a title's bytes can leave it.
  engine_plays(R"([
    {"out": "[qtltitle] Caf\u00e9 \udcff"},
    {"write_file": "Caf\u00e9 \udcff.mp4", "bytes": 321},
    {"out": "[qtlfile] {dir}/Caf\u00e9 \udcff.mp4"}
  ])");
  Job j = make_job("u1", "video", "https://media.example.com/v/7");
  j.autoDir = true;
  // `run` starts the job and waits for its worker; its result says whether the worker finished,
  // not whether the download succeeded.
  ASSERT_TRUE(run(j));

  auto done = job("u1");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, JobStatus::done) << done->error;
  // The invalid byte becomes U+FFFD both in the delivered file's name and in the title.
  EXPECT_EQ(done->file, (downloads() / "Videos" / "Caf\u00e9 \uFFFD.mp4").string());
  EXPECT_EQ(fs::file_size(done->file), 321u);
  EXPECT_EQ(done->title, "Caf\u00e9 \uFFFD");
  EXPECT_FALSE(fs::exists(temp_of(j)));
  EXPECT_TRUE(saw_event([&](const Job& e) { return e.status == JobStatus::done && e.file == done->file; }))
      << "the finished job reaches the page as valid JSON";
}

TEST_F(JobWorkerTest, FailedRunsGiveTheBestMessageThereIs) {
  // This file lies outside every job folder; the last case names it in a forged "[qtlfile]" line,
  // and it must neither become the result nor be changed.
  const fs::path outside = dir / "secret.txt";
  kivo::testing::write_file(outside, "keep me");
  struct Case {
    const char* name;
    std::string steps;
    std::string error;
  } cases[] = {
      {"error line", R"([{"out": "[generic] x: Downloading webpage"},
                         {"err": "ERROR: [generic] Unable to download webpage: HTTP Error 404"}, {"exit": 3}])",
       "[generic] Unable to download webpage: HTTP Error 404"},
      {"success without a file", R"([{"out": "[qtltitle] Clip"}])", "The download finished but no file was produced."},
      {"last other line", R"([{"out": "first"}, {"out": "second"}, {"exit": 2}])", "second"},
      {"nothing at all", R"([{"exit": 2}])", "Download failed."},
      // A title with a line break must not choose the file: only the job's own folder counts.
      {"file outside the job's folder",
       R"([{"write_file": "Clip.mp4", "bytes": 10}, {"out": "[qtlfile] {dir}/Clip.mp4"},
           {"out": "[qtltitle] Trick\n[qtlfile] )" + outside.string() + R"("}])",
       "The download finished but no file was produced."},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    engine_plays(tc.steps);
    // A fresh id for each case keeps one case's job record from being read as the next case's.
    const std::string id = "f" + std::to_string(n++);
    ASSERT_TRUE(run(make_job(id, "video", "https://media.example.com/v/1")));
    auto j = job(id);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->status, JobStatus::error);
    EXPECT_EQ(j->error, tc.error);
  }
  // This checks that the forged path in the last case was neither moved nor overwritten.
  EXPECT_EQ(kivo::testing::read_file(outside), "keep me");
}

TEST_F(JobWorkerTest, StoppingARunningJobLeavesNoProcessBehind) {
  // The engine starts a child that sleeps, so each stop must end a grandchild as well as the
  // engine.
  engine_plays(R"([
    {"spawn_child_sleep": 30},
    {"out": "[qtl] downloading|10|100|NA|5|18"},
    {"sleep": 30}
  ])");
  struct Case {
    queue::StopReason reason;
    std::function<void(queue::DownloadManager&, const std::string&)> stop;
  } cases[] = {
      {queue::StopReason::pause, [](auto& m, const auto& id) { queue::pause_job(m, id); }},
      {queue::StopReason::cancel, [](auto& m, const auto& id) { queue::cancel_job(m, id); }},
      {queue::StopReason::remove, [](auto& m, const auto& id) { queue::remove_job(m, id, false); }},
  };
  int n = 0;
  for (const auto& tc : cases) {
    const std::string id = "s" + std::to_string(n++);
    SCOPED_TRACE(id);
    // Removing the log makes `logged_child` return this case's grandchild and not the child left
    // by the case before it.
    fs::remove(dir / "calls.log");
    Job j = make_job(id, "video", "https://media.example.com/v/2");
    start(j);
    // Waiting for the child and for progress 10 makes the stop arrive while the download is under
    // way with known numbers.
    ASSERT_TRUE(eventually([&] { return logged_child().has_value(); }));
    ASSERT_TRUE(eventually([&] { return saw_event([&](const Job& e) { return e.id == id && e.progress == 10; }); }));
    // `child_pid` reads the engine the manager has registered for the job; 0 would mean none was
    // registered, and the assertion guards against that.
    const pid_t engine = static_cast<pid_t>(child_pid(id));
    const pid_t grandchild = *logged_child();
    ASSERT_NE(engine, 0);

    tc.stop(*manager, id);
    ASSERT_TRUE(join());
    // Both processes are polled because they may take some time to exit after `join` returns.
    EXPECT_TRUE(eventually([&] { return process_gone(engine) && process_gone(grandchild); }));

    auto after = job(id);
    switch (tc.reason) {
      // A pause keeps the progress, the bytes already downloaded and the temporary folder, so that
      // a resume can continue; it clears the stage and sets eta to -1.
      case queue::StopReason::pause:
        ASSERT_TRUE(after);
        EXPECT_EQ(after->status, JobStatus::paused);
        EXPECT_EQ(after->progress, 10);
        EXPECT_EQ(after->downloaded, 10u);
        EXPECT_EQ(after->stage, "");
        EXPECT_EQ(after->eta, -1);
        EXPECT_TRUE(fs::exists(temp_of(j)));
        break;
      // A cancel resets the progress and the downloaded bytes but keeps the known total, and it
      // deletes the temporary folder.
      case queue::StopReason::cancel:
        ASSERT_TRUE(after);
        EXPECT_EQ(after->status, JobStatus::canceled);
        EXPECT_EQ(after->progress, 0);
        EXPECT_EQ(after->downloaded, 0u);
        EXPECT_EQ(after->total, 100u);
        EXPECT_FALSE(fs::exists(temp_of(j)));
        break;
      // A removal takes the job out of the list, sends a "job-removed" event and deletes its
      // folder.
      default:
        EXPECT_FALSE(after);
        EXPECT_FALSE(shell->events_named("job-removed").empty());
        EXPECT_FALSE(fs::exists(temp_of(j)));
        break;
    }
  }
}

TEST_F(JobWorkerTest, FailedMultiConnectionRunIsQueuedAgainOnOneConnection) {
  install_tool("aria2c", testing::fake_program("fake_aria2c.py"));
  // With turbo on and 8 connections, the engine is given aria2c as its downloader with 8
  // connections and 8 splits, which the exact argument checked below shows.
  change_settings([](settings::Settings& s) {
    s.turbo = true;
    s.connections = 8;
  });
  // A partial file and an aria2c error line make up the failed multi-connection run that is
  // retried on one connection.
  engine_plays(R"([{"write_file": "part.mp4", "bytes": 10}, {"err": "ERROR: aria2c exited with code 22"}, {"exit": 1}])");
  Job j = make_job("t1", "video", "https://media.example.com/v/3");
  // The cookies file is written before the run, to show that the retry keeps the temporary folder
  // and everything in it.
  kivo::testing::write_file(temp_of(j) / "cookies.txt", "# cookies");
  ASSERT_TRUE(run(j));

  const auto argv = calls_of("yt-dlp").at(0);
  EXPECT_NE(std::find(argv.begin(), argv.end(), "aria2c:-x 8 -s 8 -k 1M --file-allocation=none "
                                                 "--console-log-level=warn --max-tries=5 --retry-wait=2"),
            argv.end());
  // The retry turns the job back to queued with `noTurbo` set, and the job keeps that flag for its
  // next run.
  EXPECT_TRUE(saw_event([](const Job& e) {
    return e.id == "t1" && e.status == JobStatus::queued && e.noTurbo && e.stage == "Retrying with a single connection…";
  }));
  EXPECT_TRUE(job("t1")->noTurbo);
  EXPECT_TRUE(fs::exists(temp_of(j) / "part.mp4")) << "the retry's run decides what it can continue";
  EXPECT_TRUE(fs::exists(temp_of(j) / "cookies.txt"));
}

TEST_F(JobWorkerTest, AStopBeforeTheStartStartsNothing) {
  for (const char* kind : {"video", "file", "torrent"}) {
    SCOPED_TRACE(kind);
    const std::string id = std::string("b") + kind;
    Job j = make_job(id, kind, "http://127.0.0.1:1/" + id + ".zip");
    // `admit` hands back the job's stop flag; setting pause on it before `work` is called means no
    // program, resolver or torrent client is ever launched.
    auto stop = admit(j);
    stop->store(queue::StopReason::pause);
    work(j, stop);
    EXPECT_EQ(job(id)->status, JobStatus::paused);
  }
  // An empty log for all three kinds shows that none of the fake programs was called.
  EXPECT_TRUE(log().empty());
}

TEST_F(JobWorkerTest, PauseDuringTheYoutubePreReadKillsTheProbe) {
  // The probe scenario is set only here, so the probe is the first yt-dlp call and it starts a
  // sleeping child.
  probe_plays(R"([{"spawn_child_sleep": 30}, {"sleep": 30}])");
  Job j = make_job("y1", "video", "https://www.youtube.com/watch?v=abcdefghijk");
  start(j);
  ASSERT_TRUE(eventually([&] { return logged_child().has_value(); }));
  EXPECT_TRUE(saw_event([](const Job& e) { return e.stage == "Reading the video…"; }));
  // The probe may be at work before its worker has put it down as the job's child.
  pid_t probe = 0;
  // The pid is stored from inside the predicate, and polling continues until the probe has been
  // registered under the job's id.
  ASSERT_TRUE(eventually([&] { return (probe = static_cast<pid_t>(child_pid("y1"))) != 0; }))
      << "the probe is the job's registered child";

  queue::pause_job(*manager, "y1");
  ASSERT_TRUE(join());
  EXPECT_EQ(job("y1")->status, JobStatus::paused);
  EXPECT_TRUE(eventually([&] { return process_gone(probe) && process_gone(*logged_child()); }));
  // A single yt-dlp call that contains "-J" shows that only the probe ran and no download came
  // after the pause.
  ASSERT_EQ(calls_of("yt-dlp").size(), 1u) << "no download after the stop";
  EXPECT_NE(std::find(calls_of("yt-dlp")[0].begin(), calls_of("yt-dlp")[0].end(), "-J"), calls_of("yt-dlp")[0].end());
}

TEST_F(JobWorkerTest, YoutubePreReadKeepsTheAnalysisForTheDownload) {
  // The probe prints its JSON with spaces around it, which the stored file must not keep.
  probe_plays(R"([{"out": "  {\"id\": \"abcdefghijk\", \"title\": \"T\", \"formats\": [{\"format_id\": \"18\"}]}  "}])");
  // The download itself fails; only its arguments matter here.
  engine_plays(R"([{"exit": 1}])");
  ASSERT_TRUE(run(make_job("y2", "video", "https://youtu.be/abcdefghijk")));

  const auto info = job("y2")->infoFile;
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(fs::path(info).parent_path(), dir / "info");
  EXPECT_EQ(kivo::testing::read_file(info).front(), '{') << "stored trimmed";
  // The second yt-dlp call is the download, which must end by loading the stored analysis instead
  // of reading the video again.
  const auto download = calls_of("yt-dlp").at(1);
  EXPECT_EQ(std::vector<std::string>(download.end() - 2, download.end()),
            (std::vector<std::string>{"--load-info-json", info}));
}

TEST_F(JobWorkerTest, YoutubeAnalysisOlderThanHalfAnHourIsReadAgain) {
  probe_plays(R"([{"out": "{\"id\": \"abcdefghijk\", \"title\": \"T\", \"formats\": [{\"format_id\": \"18\"}]}"}])");
  engine_plays(R"([{"exit": 1}])");
  struct Case {
    const char* id;
    std::chrono::minutes age;
    bool preread;
  } cases[] = {{"fresh", 5min, false}, {"stale", 31min, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto info = dir / "info" / (std::string(c.id) + ".json");
    kivo::testing::write_file(info, "{}");
    // The file's time is moved back by the case's age so that its age does not depend on how long
    // the test takes to run.
    fs::last_write_time(info, fs::file_time_type::clock::now() - c.age);
    Job j = make_job(c.id, "video", "https://www.youtube.com/watch?v=abcdefghijk");
    j.infoFile = info.string();
    // The log keeps earlier cases' calls, so only the calls after `before` belong to this case.
    const std::size_t before = calls_of("yt-dlp").size();
    ASSERT_TRUE(run(j));

    const auto calls = calls_of("yt-dlp");
    ASSERT_EQ(calls.size() - before, c.preread ? 2u : 1u);
    const auto& first = calls[before];
    EXPECT_EQ(std::find(first.begin(), first.end(), "-J") != first.end(), c.preread);
    EXPECT_EQ(job(c.id)->infoFile != info.string(), c.preread) << "a new analysis file replaces the old one";
    EXPECT_EQ(saw_event([&](const Job& e) { return e.id == c.id && e.stage == "Reading the video…"; }), c.preread);
  }
}

// The folder "Show" holds 3000 + 2000 = 5000 bytes against 100 for notes.txt, so the folder
// becomes the result and the job's total is 5000.
TEST_F(JobWorkerTest, TorrentEndsWithTheLargestEntryAsItsResult) {
  install_tool("aria2c", testing::fake_program("fake_aria2c.py"));
  aria2c_plays(R"([
    {"out": "[#a1b2c3 0B/0B CN:0 DL:0B]"},
    {"write_file": "Show/ep1.mkv", "bytes": 3000},
    {"write_file": "Show/ep2.mkv", "bytes": 2000},
    {"write_file": "notes.txt", "bytes": 100},)" +
               gate("peers") + R"(,
    {"out": "[#a1b2c3 12MiB/140MiB(8%) CN:16 DL:3.2MiB ETA:1m36s]"},)" +
               gate("readout") + R"(
  ])");
  Job j = make_job("tor", "torrent", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567");
  j.autoDir = true;
  start(j);
  EXPECT_TRUE(shown_then_open(
      "peers", [](const Job& e) { return e.stage == "Finding peers…" && e.status == JobStatus::running; }));
  // 12MiB is 12 × 1048576 = 12582912 bytes, and ETA 1m36s is 60 + 36 = 96 seconds.
  EXPECT_TRUE(shown_then_open("readout", [](const Job& e) { return e.downloaded == 12582912 && e.eta == 96; }));
  ASSERT_TRUE(join());

  auto done = job("tor");
  EXPECT_EQ(done->status, JobStatus::done) << done->error;
  EXPECT_EQ(done->file, (downloads() / "Torrents" / "Show").string());
  EXPECT_EQ(done->total, 5000u);
  const auto argv = calls_of("aria2c").at(0);
  // aria2c gets exactly 19 arguments, with the download folder first and the magnet link last.
  EXPECT_EQ(argv.size(), 19u);
  EXPECT_EQ(argv.front(), "--dir=" + temp_of(j).string());
  EXPECT_EQ(argv.back(), j.url);
}

TEST_F(JobWorkerTest, UnfinishedTorrentIsNoResult) {
  install_tool("aria2c", testing::fake_program("fake_aria2c.py"));
  // The ".aria2" control file left beside the movie marks it as unfinished, so there is no result
  // even though the program ended.
  aria2c_plays(R"([{"write_file": "movie.mkv", "bytes": 10}, {"write_file": "movie.mkv.aria2", "bytes": 1}])");
  ASSERT_TRUE(run(make_job("tu", "torrent", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567")));
  EXPECT_EQ(job("tu")->status, JobStatus::error);
  EXPECT_EQ(job("tu")->error, "The download finished but no file was produced.");
}

TEST_F(JobWorkerTest, JobsThatCannotStartFailWithTheirReason) {
  // With the engine deleted, both the video and the torrent jobs report the same failure to start;
  // the conversion job fails before it needs any program.
  fs::remove(tools() / "yt-dlp");
  struct Case {
    const char* kind;
    std::string error;
  } cases[] = {
      {"video", "Could not start the download engine: No such file or directory"},
      {"torrent", "Could not start the download engine: No such file or directory"},
      {"convert", "Unknown format."},  // a conversion job without a preset
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind);
    ASSERT_TRUE(run(make_job(tc.kind, tc.kind, "https://media.example.com/x")));
    EXPECT_EQ(job(tc.kind)->status, JobStatus::error);
    EXPECT_EQ(job(tc.kind)->error, tc.error);
  }
}

// A folder so deep that its path leaves no room for a file's name: every kind of download fails
// in plain words, before any program starts or anything is made there.
TEST_F(JobWorkerTest, AFolderWhosePathLeavesNoRoomForANameIsRefused) {
  install_tool("aria2c", testing::fake_program("fake_aria2c.py"));
  fs::path deep = dir / "deep";
  while (deep.native().size() < 4050) deep /= std::string(200, 'd');
  for (const char* kind : {"video", "audio", "file", "torrent"}) {
    SCOPED_TRACE(kind);
    Job j = make_job(kind, kind, kind == std::string("torrent") ? "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"
                                                                : "http://127.0.0.1:1/clip.mp4");
    j.dir = deep.string();
    ASSERT_TRUE(run(j));
    EXPECT_EQ(job(kind)->status, JobStatus::error);
    EXPECT_EQ(job(kind)->error, queue::kFolderPathTooLong);
  }
  // An empty log and a missing "deep" folder show that the check comes before any program starts
  // and before any folder is made.
  EXPECT_TRUE(log().empty()) << "a program was started";
  EXPECT_FALSE(fs::exists(dir / "deep"));
}

TEST_F(JobWorkerTest, HostedFileThatDoesNotResolveFailsWithoutStartingAria2c) {
  install_tool("aria2c", testing::fake_program("fake_aria2c.py"));
  // Nothing listens on port 1, so no resolver can find a file there.
  ASSERT_TRUE(run(make_job("h1", "file", "http://127.0.0.1:1/archive.zip")));
  EXPECT_TRUE(saw_event([](const Job& e) { return e.stage == "Finding the file…"; }));
  EXPECT_EQ(job("h1")->status, JobStatus::error);
  EXPECT_FALSE(job("h1")->error.empty());
  EXPECT_TRUE(calls_of("aria2c").empty());
}

TEST(HostedPlanTest, ResolverAnswersBecomeAPlanOrTheFailureText) {
  queue::Job job;
  job.cookieFile = "/tmp/c/cookies.txt";
  settings::Settings s;
  s.turbo = true;
  s.connections = 40;
  s.speedLimitKb = 0;
  const fs::path temp = "/dl/.kivo-temp/j";

  // A resolver failure passes its own text through unchanged, and an empty answer means the link
  // opened a page instead of a file.
  EXPECT_EQ(plan_hosted_file(std::unexpected(std::string("The host refused.")), job, s, temp, 255).error(),
            "The host refused.");
  EXPECT_EQ(plan_hosted_file(std::optional<ResolvedFile>(), job, s, temp, 255).error(),
            "This link opens a web page, not a file.");

  ResolvedFile file{.url = "https://cdn.example.com/a",
                    .name = "Setup.exe",
                    .size = 4096,
                    .resumable = true,
                    .validator = "ETag: \"v2\""};
  auto plan = plan_hosted_file(std::optional(file), job, s, temp, 255);
  ASSERT_TRUE(plan);
  // 40 connections are asked for, but the plan uses 16.
  EXPECT_EQ(plan->connections, 16u);
  EXPECT_EQ(plan->expected_output, temp / "Setup.exe");
  EXPECT_EQ(plan->remote, (RemoteFile{.size = 4096, .validator = "ETag: \"v2\"", .resumable = true}));
  // The plan's arguments equal those built by `aria2c_args` from the same file, folder, name,
  // connection count, speed limit of 0 and cookie file.
  EXPECT_EQ(plan->args, aria2c_args(file, temp, "Setup.exe", 16, 0, job.cookieFile));

  struct Case {
    const char* name;
    bool turbo, no_turbo, resumable;
    std::string file_name;
    unsigned connections;
    std::string output;
  } cases[] = {
      {"turbo off", false, false, true, "", 1, "Setup.exe"},
      {"sent back to one connection", true, true, true, "", 1, "Setup.exe"},
      {"not resumable", true, false, false, "", 1, "Setup.exe"},
      {"asked-for name made safe", true, false, true, "my: file?.exe", 16, "my_ file_.exe"},
      {"blank name asked for", true, false, true, "  ", 16, "Setup.exe"},
  };
  // `s`, `job` and `file` are changed in place and carry over from case to case, so each case sets
  // every field it depends on.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    s.turbo = tc.turbo;
    job.noTurbo = tc.no_turbo;
    job.fileName = tc.file_name;
    file.resumable = tc.resumable;
    auto p = plan_hosted_file(std::optional(file), job, s, temp, 255);
    ASSERT_TRUE(p);
    // Turbo off, a job sent back to one connection and a server that cannot resume each lead to
    // one connection, while the others keep 16.
    EXPECT_EQ(p->connections, tc.connections);
    EXPECT_EQ(p->remote.resumable, tc.resumable);
    // The asked-for name has ':' and '?' replaced by '_', and a name made only of spaces falls
    // back to the resolved one.
    EXPECT_EQ(p->expected_output, temp / tc.output);
  }

  // Where the folders leave names 60 bytes, the part's name leaves 12 of them to what is made beside it.
  file.name = std::string(100, 'n') + ".iso";
  // The last case left a blank `fileName`; clearing it makes the name come from the resolved file
  // alone.
  job.fileName.clear();
  auto fitted = plan_hosted_file(std::optional(file), job, s, temp, 60);
  ASSERT_TRUE(fitted);
  // The name is cut to 44 'n' plus ".iso", which is 48 bytes, leaving 60 − 48 = 12.
  EXPECT_EQ(fitted->expected_output, temp / (std::string(44, 'n') + ".iso"));
}

}  // namespace
}  // namespace kivo::workers
