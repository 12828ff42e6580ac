// The end of a worker's run: the child's process id, the result decision, stops that come before
// the child or during the save, and the cookie file's life.
#include <gtest/gtest.h>

#include "json/parse.h"
#include "queue/adding.h"
#include "queue/finishing.h"
#include "queue/job_commands.h"
#include "queue/pump.h"
#include "queue/run_outcome.h"
#include "support/queue_world.h"
#include "support/saved_jobs.h"

namespace kivo::queue {
namespace {

using kivo::testing::eventually;
using kivo::testing::process_gone;
using kivo::testing::QueueWorld;
using kivo::testing::read_file;
using kivo::testing::Verdict;
using kivo::testing::write_file;

// What the pump does for a job, by hand: running, with a running entry; gives its stop flag.
StopFlag start_by_hand(QueueWorld& w, const std::string& id) {
  w.put(Job{.id = id, .status = JobStatus::running});
  RunningEntry entry;
  // The test then plays the worker, using the flag returned below.
  w.m->with_jobs([&](JobQueue& q) { q.running[id] = entry; });
  return entry.stop;
}

bool has_entry(QueueWorld& w, const std::string& id) {
  return w.m->with_jobs([&](const JobQueue& q) { return q.running.contains(id); });
}

TEST(RunOutcomeTest, RegisterChildRecordsEveryChildAndAStopKillsThemAll) {
  QueueWorld w;
  auto stop = start_by_hand(w, "a");
  // sleep 30 gives children that outlive the test unless something kills them.
  platform::os::Command sleep_cmd{.program = "sleep", .args = {"30"}};
  auto first = platform::os::spawn(sleep_cmd).value();
  auto also = platform::os::spawn(sleep_cmd).value();  // a conversion runs several at once
  register_child(*w.m, "a", first.pid(), stop);
  register_child(*w.m, "a", also.pid(), stop);
  // Each registered pid is appended to the job's entry, in order.
  EXPECT_EQ(w.m->with_jobs([](const JobQueue& q) { return q.running.at("a").children; }),
            (std::vector<std::uint32_t>{first.pid(), also.pid()}));
  // try_wait gives no exit status while the child still runs.
  EXPECT_FALSE(first.try_wait().value().has_value()) << "still running";
  EXPECT_FALSE(also.try_wait().value().has_value()) << "still running";

  // A pause kills every registered child but leaves the status running until the worker reports
  // its end.
  pause_job(*w.m, "a");
  EXPECT_EQ(w.status("a"), JobStatus::running) << "the worker records the pause";
  EXPECT_TRUE(eventually([&] { return first.try_wait().value().has_value(); }));
  EXPECT_TRUE(eventually([&] { return also.try_wait().value().has_value(); }));

  // A child the worker starts after the stop came is killed at once by the worker's side.
  auto second = platform::os::spawn(sleep_cmd).value();
  register_child(*w.m, "a", second.pid(), stop);
  EXPECT_TRUE(eventually([&] { return second.try_wait().value().has_value(); }));
}

TEST(RunOutcomeTest, ResultDecision) {
  struct Case {
    const char* what;
    RunEnd end;
    bool result_file;
    JobStatus status;
    std::string error;
  };
  const std::string none;
  // An error line loses its ERROR: prefix and wins over the last line. With neither, a fixed
  // message is used. A multi-connection run with no error, a refusal such as 403 or Forbidden, or
  // its own errorCode goes back to the queue, even after a success without a file. Any other error
  // fails, and a 403 on one connection fails.
  const Case cases[] = {
      {"success with a file", {.success = true}, true, JobStatus::done, none},
      {"success without a file", {.success = true}, false, JobStatus::error,
       "The download finished but no file was produced."},
      {"error line", {.error = "ERROR: Video unavailable", .last_line = "x"}, false, JobStatus::error,
       "Video unavailable"},
      {"last line", {.last_line = "last words"}, false, JobStatus::error, "last words"},
      {"nothing at all", {}, false, JobStatus::error, "Download failed."},
      {"aria2c without an error", {.multi_connection = true}, false, JobStatus::queued, none},
      {"aria2c, success without a file", {.success = true, .multi_connection = true}, false, JobStatus::queued, none},
      {"aria2c, 403", {.multi_connection = true, .error = "HTTP Error 403"}, false, JobStatus::queued, none},
      {"aria2c, Forbidden", {.multi_connection = true, .error = "Forbidden"}, false, JobStatus::queued, none},
      {"aria2c, its own error", {.multi_connection = true, .error = "aria2c: errorCode=22"}, false, JobStatus::queued,
       none},
      {"aria2c, another error", {.multi_connection = true, .error = "Unsupported URL"}, false, JobStatus::error,
       "Unsupported URL"},
      {"one connection, 403", {.error = "HTTP Error 403"}, false, JobStatus::error, "HTTP Error 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QueueWorld w;
    set_worker(*w.m, nullptr);  // a retried job stays queued
    auto stop = start_by_hand(w, "a");
    // A cookie file and a partial download are planted to show what a retry keeps.
    write_file(w.temp_of("a") / "cookies.txt", "c");
    write_file(w.temp_of("a") / "video.f137.mp4.part", "part");
    RunEnd end = c.end;
    if (c.result_file) {
      write_file(w.temp_of("a") / "clip.mp4", "done");
      end.result = w.temp_of("a") / "clip.mp4";
    }
    complete_run(*w.m, w.job("a").value(), stop, end);
    auto j = w.job("a").value();
    EXPECT_EQ(j.status, c.status);
    EXPECT_EQ(j.error, c.error);
    // Whatever the outcome, the running entry is gone.
    EXPECT_FALSE(has_entry(w, "a"));
    // A save puts its records in the journal before it returns (the saver may have folded them into jobs.json since).
    EXPECT_TRUE(kivo::testing::saved_somewhere(w.dir.path()))
      << "saved";
    if (c.status == JobStatus::queued) {
      EXPECT_TRUE(j.noTurbo);
      EXPECT_TRUE(std::filesystem::exists(w.temp_of("a") / "cookies.txt"));
      // The retry goes on from the part; its run drops only what it cannot continue.
      EXPECT_TRUE(std::filesystem::exists(w.temp_of("a") / "video.f137.mp4.part"));
    }
  }
}

TEST(RunOutcomeTest, AStopBeforeTheChildIsHonouredWithoutOne) {
  struct Case {
    const char* command;
    std::function<void(DownloadManager&)> stop;
    std::optional<JobStatus> after;
  };
  const Case cases[] = {
      {"pause", [](DownloadManager& m) { pause_job(m, "a"); }, JobStatus::paused},
      {"cancel", [](DownloadManager& m) { cancel_job(m, "a"); }, JobStatus::canceled},
      {"remove", [](DownloadManager& m) { remove_job(m, "a", false); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    QueueWorld w;
    w.workers->hold_before_child = true;  // the worker is still resolving the link
    w.put(Job{.id = "a"});
    pump_queue(*w.m);
    // The worker has begun, but it is held before it spawns a child.
    ASSERT_TRUE(w.workers->wait_started(1));
    c.stop(*w.m);
    EXPECT_EQ(w.status("a"), c.after ? std::optional(JobStatus::running) : std::nullopt)
        << "the worker records the stop; a remove takes the job out of the list at once";
    w.workers->release("a");
    ASSERT_TRUE(w.wait_idle());
    // A child of 0 means the worker saw the stop and never spawned one.
    EXPECT_EQ(w.workers->run_of("a")->child, 0u) << "no child was started";
    // Once released, the worker ends the job as paused or canceled, or leaves it gone.
    EXPECT_EQ(w.status("a"), c.after);
    EXPECT_FALSE(has_entry(w, "a"));
  }
}

TEST(RunOutcomeTest, ARemovedJobNeverStaysListedOrEndsFailed) {
  struct Case {
    const char* outcome;
    std::function<void(QueueWorld&, const StopFlag&)> report;
  };
  // Each case is a way the worker can report after the job was removed. None may bring the job
  // back, fail it or leave its temp folder.
  const Case cases[] = {
      {"the worker fails before its child",
       [](QueueWorld& w, const StopFlag&) { fail_job(*w.m, "a", "Could not read the hosting page."); }},
      {"the worker ends its run with an error",
       [](QueueWorld& w, const StopFlag& stop) {
         complete_run(*w.m, w.job("a").value_or(Job{.id = "a"}), stop, RunEnd{.error = "ERROR: gone"});
       }},
      {"the worker asks for a retry", [](QueueWorld& w, const StopFlag&) { retry_single_connection(*w.m, "a"); }},
      {"a conversion asks for a retry", [](QueueWorld& w, const StopFlag&) { retry_conversion(*w.m, "a", 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    QueueWorld w;
    auto stop = start_by_hand(w, "a");
    write_file(w.temp_of("a") / "part", "x");
    remove_job(*w.m, "a", false);
    ASSERT_FALSE(w.job("a").has_value()) << "out of the list at once";
    c.report(w, stop);
    EXPECT_FALSE(w.job("a").has_value());
    // Exactly one job-removed event is emitted, carrying the id as a JSON string.
    EXPECT_EQ(w.payloads("job-removed"), std::vector<std::string>{"\"a\""});
    // No status event for the removed job may say error.
    for (const auto& s : w.emitted_statuses("a")) EXPECT_NE(s, "error");
    EXPECT_FALSE(std::filesystem::exists(w.temp_of("a")));
    EXPECT_FALSE(has_entry(w, "a"));
  }
}

TEST(RunOutcomeTest, AStopDuringTheSaveNeverHalfMovesOrRevivesTheJob) {
  struct Case {
    const char* command;
    std::function<void(DownloadManager&)> stop;
    std::optional<JobStatus> after;
  };
  const Case cases[] = {
      {"cancel", [](DownloadManager& m) { cancel_job(m, "a"); }, JobStatus::done},
      {"pause", [](DownloadManager& m) { pause_job(m, "a"); }, JobStatus::done},
      {"remove", [](DownloadManager& m) { remove_job(m, "a", true); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    QueueWorld w;
    std::atomic<bool> asked{false};
    // This runs for every emitted event. It fires the stop once, on the first Saving… stage for a,
    // so the command lands while the file is being moved.
    w.shell->on_emit = [&](std::string_view name, const std::string& payload) {
      if (name != "job" || asked) return;
      auto v = json::Value::parse(payload);
      if (v["id"] == "a" && v["stage"] == "Saving…") {
        asked = true;
        c.stop(*w.m);  // the user's command arrives while the file is being moved
      }
    };
    w.put(Job{.id = "a"});
    pump_queue(*w.m);
    ASSERT_TRUE(w.workers->wait_child("a"));
    // An empty Verdict lets the fake child succeed, which leads to the save.
    w.workers->decide("a", Verdict{});
    ASSERT_TRUE(w.wait_idle());
    EXPECT_TRUE(asked);

    EXPECT_EQ(read_file(w.downloads() / "clip.mp4"), "payload of a") << "the file is whole and in place";
    EXPECT_FALSE(std::filesystem::exists(w.temp_of("a")));
    // A cancel or pause during the save leaves the job done. Only a remove takes it out.
    EXPECT_EQ(w.status("a"), c.after);
    EXPECT_FALSE(has_entry(w, "a"));
    if (!c.after) {
      EXPECT_EQ(w.payloads("job-removed"), std::vector<std::string>{"\"a\""});
      EXPECT_NE(w.emitted_statuses("a").back(), "done") << "never done after it was removed";
      // A removed job shows no notification.
      EXPECT_TRUE(w.shell->notifications().empty());
    } else {
      EXPECT_EQ(w.job("a")->file, (w.downloads() / "clip.mp4").string());
    }
  }
}

TEST(RunOutcomeTest, ARemoveOfAJobNoLongerListedStillCleansUp) {
  QueueWorld w;
  auto stop = start_by_hand(w, "a");
  // The copy is taken while the job is still listed, because take_job removes it before
  // complete_run.
  const Job copy = w.job("a").value();
  write_file(w.temp_of("a") / "part", "x");
  // A remove stop is set and the job is taken out of the list by hand.
  stop->store(StopReason::remove);
  take_job(*w.m, "a");
  // complete_run must still delete the temp folder and emit job-removed, working only from the
  // copy and the stop reason.
  complete_run(*w.m, copy, stop, RunEnd{});
  EXPECT_FALSE(std::filesystem::exists(w.temp_of("a")));
  EXPECT_EQ(w.payloads("job-removed"), std::vector<std::string>{"\"a\""});
}

TEST(RunOutcomeTest, CookieFileGoesWhenTheJobEnds) {
  struct Case {
    const char* ending;
    std::function<void(QueueWorld&, const std::string&)> end;
    bool cookie_kept;
  };
  const Case cases[] = {
      {"done", [](QueueWorld& w, const std::string& id) { w.workers->decide(id, Verdict{}); }, false},
      {"failed", [](QueueWorld& w, const std::string& id) { w.workers->decide(id, Verdict{Verdict::fail, "", false, "no"}); },
       false},
      {"canceled while running", [](QueueWorld& w, const std::string& id) { cancel_job(*w.m, id); }, false},
      {"canceled after a pause",
       [](QueueWorld& w, const std::string& id) {
         pause_job(*w.m, id);
         ASSERT_TRUE(w.wait_status(id, JobStatus::paused));
         cancel_job(*w.m, id);
       },
       false},
      {"paused", [](QueueWorld& w, const std::string& id) { pause_job(*w.m, id); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    QueueWorld w;
    NewJob r{.url = "https://a.test/v", .kind = "video", .quality = "best", .format = "mp4"};
    // store_cookies gives a reference, and add_jobs turns it into cookies.txt in the job's temp
    // folder.
    r.cookieRef = store_cookies(*w.m, "# Netscape HTTP Cookie File\n");
    const std::string id = add_jobs(*w.m, {r}).value().at(0);
    const auto cookie = w.temp_of(id) / "cookies.txt";
    ASSERT_TRUE(std::filesystem::exists(cookie));
    ASSERT_TRUE(w.workers->wait_child(id));
    c.end(w, id);
    // The test waits for an ended status, then for every worker to finish, so the cookie file's
    // fate is final.
    ASSERT_TRUE(eventually([&] { return !is_active(w.status(id).value()); }));
    ASSERT_TRUE(w.wait_idle());
    // Only a pause keeps the file, with cookieFile naming it. Every other ending deletes it and
    // clears the field.
    EXPECT_EQ(std::filesystem::exists(cookie), c.cookie_kept);
    EXPECT_EQ(!w.job(id)->cookieFile.empty(), c.cookie_kept);
  }
}

// Only plain files other than cookies.txt are removed; subfolders and their contents stay.
TEST(RunOutcomeTest, ClearTempDirKeepsOnlyTheCookieFileAndFolders) {
  kivo::testing::TempDir dir;
  write_file(dir / "cookies.txt", "c");
  write_file(dir / "a.part", "x");
  write_file(dir / "a.mp4.aria2", "y");
  write_file(dir / "sub" / "inner", "z");
  clear_temp_dir(dir.path());
  EXPECT_TRUE(std::filesystem::exists(dir / "cookies.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a.part"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a.mp4.aria2"));
  EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "inner"));
  clear_temp_dir(dir / "missing");  // nothing to do, nothing reported
}

}  // namespace
}  // namespace kivo::queue
