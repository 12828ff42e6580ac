// The queue pump, the end of a busy period, the scheduler and the taskbar progress.
#include <gtest/gtest.h>

#include "clock/clock.h"
#include "queue/finishing.h"
#include "queue/job_commands.h"
#include "queue/pump.h"
#include "queue/run_outcome.h"
#include "queue/settle.h"
#include "support/manual_clock.h"
#include "support/queue_world.h"
#include "support/saved_jobs.h"

namespace kivo::queue {
namespace {

using kivo::testing::deadline_in;
using kivo::testing::eventually;
using kivo::testing::QueueWorld;
using kivo::testing::Verdict;

// How many jobs the manager holds as running entries, read through with_jobs.
std::size_t running_entries(QueueWorld& w) {
  return w.m->with_jobs([](const JobQueue& q) { return q.running.size(); });
}

// Adds n queued jobs, j1 to jn, in list order. Each carries an old error text, so a test can see a
// start clear it.
std::vector<std::string> put_queued(QueueWorld& w, int n) {
  std::vector<std::string> ids;
  for (int i = 1; i <= n; ++i) ids.push_back(w.put(Job{.id = "j" + std::to_string(i), .error = "old"}).id);
  return ids;
}

TEST(PumpTest, StartsInListOrderUnderTheLimit) {
  // At most two jobs run at once, so of five queued jobs j1 and j2 start and j3 waits.
  QueueWorld w([](settings::Settings& s) { s.maxConcurrent = 2; });
  w.workers->with_child = false;
  auto ids = put_queued(w, 5);
  pump_queue(*w.m);
  ASSERT_TRUE(w.workers->wait_started(2));
  EXPECT_EQ(w.start_order(), (std::vector<std::string>{"j1", "j2"}));
  EXPECT_EQ(running_entries(w), 2u);
  auto j1 = w.job("j1").value();
  // A started job is running, with the starting stage and its old error cleared.
  EXPECT_EQ(j1.status, JobStatus::running);
  EXPECT_EQ(j1.stage, "Starting…");
  EXPECT_EQ(j1.error, "");
  EXPECT_EQ(w.status("j3"), JobStatus::queued);

  w.workers->decide("j1", Verdict{});  // its worker ends and pumps: the third starts
  ASSERT_TRUE(w.workers->wait_started(3));
  EXPECT_EQ(w.workers->started().back(), "j3");
  // A failed run frees its slot just as a finished one does. j4 takes the slot, and j5 still waits
  // behind the limit of two.
  w.workers->decide("j2", Verdict{Verdict::fail, "", false, "boom"});
  ASSERT_TRUE(w.workers->wait_started(4));
  EXPECT_EQ(w.workers->started().back(), "j4");
  EXPECT_TRUE(w.wait_status("j1", JobStatus::done));
  EXPECT_EQ(w.status("j5"), JobStatus::queued);
}

TEST(PumpTest, RaisingTheLimitStartsWaitingJobsAndLoweringItStopsNothing) {
  QueueWorld w([](settings::Settings& s) { s.maxConcurrent = 1; });
  w.workers->with_child = false;
  put_queued(w, 4);
  pump_queue(*w.m);
  ASSERT_TRUE(w.workers->wait_started(1));

  settings::Settings raised = settings_snapshot(*w.m);
  raised.maxConcurrent = 3;
  apply_settings(*w.m, raised);
  // apply_settings pumps the queue itself, so j3 is running when it returns, before its worker is
  // seen to start.
  EXPECT_EQ(w.status("j3"), JobStatus::running) << "started at once";
  ASSERT_TRUE(w.workers->wait_started(3));
  EXPECT_EQ(w.start_order(), (std::vector<std::string>{"j1", "j2", "j3"}));

  settings::Settings lowered = settings_snapshot(*w.m);
  lowered.maxConcurrent = 1;
  // Lowering the limit to one stops none of the three running jobs.
  apply_settings(*w.m, lowered);
  EXPECT_EQ(running_entries(w), 3u);
  for (auto id : {"j1", "j2", "j3"}) EXPECT_EQ(w.status(id), JobStatus::running);

  // Nothing new starts until fewer than one runs.
  w.workers->decide("j1", Verdict{});
  w.workers->decide("j2", Verdict{});
  ASSERT_TRUE(w.wait_status("j2", JobStatus::done));
  ASSERT_TRUE(w.wait_status("j1", JobStatus::done));
  // j3 still runs, and one running job is not fewer than the limit of one, so j4 has not started.
  EXPECT_EQ(w.workers->started().size(), 3u);
  EXPECT_EQ(w.status("j4"), JobStatus::queued);
  w.workers->decide("j3", Verdict{});
  ASSERT_TRUE(w.workers->wait_started(4));
  EXPECT_EQ(w.workers->started().back(), "j4");
}

TEST(PumpTest, AllDoneOnceWhenTheBusyPeriodEndsHoweverItEnds) {
  struct Case {
    const char* ending;
    std::function<void(QueueWorld&)> end;
  };
  // Every way of ending the only running job must end the busy period with exactly one all-done
  // event.
  const Case cases[] = {
      {"finished", [](QueueWorld& w) { w.workers->decide("j1", Verdict{}); }},
      {"failed", [](QueueWorld& w) { w.workers->decide("j1", Verdict{Verdict::fail, "", false, "ERROR: no"}); }},
      {"paused", [](QueueWorld& w) { pause_job(*w.m, "j1"); }},
      {"canceled", [](QueueWorld& w) { cancel_job(*w.m, "j1"); }},
      {"removed", [](QueueWorld& w) { remove_job(*w.m, "j1", false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    // With afterDone set to shutdown, the end of a busy period sends all-done carrying that value.
    QueueWorld w([](settings::Settings& s) { s.afterDone = "shutdown"; });
    w.put(Job{.id = "j1"});
    pump_queue(*w.m);
    ASSERT_TRUE(w.workers->wait_child("j1"));
    w.shell->drain();
    EXPECT_TRUE(w.payloads("all-done").empty()) << "not while the job runs";

    int opened = 0;  // the program's own way of bringing the window forward (set by its start)
    set_window_opener(*w.m, [&] {
      ++opened;
      w.shell->show_window();
    });
    c.end(w);
    ASSERT_TRUE(w.wait_idle());
    ASSERT_TRUE(w.shell->drain_until([&] { return !w.payloads("all-done").empty(); }, deadline_in()));
    EXPECT_EQ(opened, 1);
    // The payload is the afterDone value as a JSON string.
    EXPECT_EQ(w.payloads("all-done"), std::vector<std::string>{"\"shutdown\""});
    auto seq = w.shell->sequence();
    auto at = std::find(seq.begin(), seq.end(), "event:all-done");
    ASSERT_NE(at, seq.begin());
    EXPECT_EQ(*(at - 1), "call:show_window") << "the window is shown first";

    // A pump with nothing to run must not send a second all-done.
    pump_queue(*w.m);  // idle: nothing more
    w.shell->drain();
    EXPECT_EQ(w.payloads("all-done").size(), 1u);
  }
}

TEST(PumpTest, NoAllDoneWithoutAfterDoneOrWithoutABusyPeriod) {
  {
    QueueWorld w;  // afterDone empty: the period ends silently
    w.workers->with_child = false;
    w.put(Job{.id = "j1"});
    pump_queue(*w.m);
    w.workers->decide("j1", Verdict{});
    ASSERT_TRUE(w.wait_status("j1", JobStatus::done));
    ASSERT_TRUE(w.wait_idle());
    w.shell->drain();
    EXPECT_TRUE(w.payloads("all-done").empty());
    // Without afterDone the window is not shown either.
    EXPECT_TRUE(w.shell->calls().empty());
  }
  {
    // At start only paused and scheduled jobs: they neither start nor make the queue busy.
    QueueWorld w([](settings::Settings& s) { s.afterDone = "sleep"; });
    w.put(Job{.id = "p", .status = JobStatus::paused});
    // 3'600'000 ms puts the start an hour ahead, so the job is not due.
    w.put(Job{.id = "s", .status = JobStatus::scheduled, .startAt = clock::now_ms() + 3'600'000});
    pump_queue(*w.m);
    pump_queue(*w.m);
    w.shell->drain();
    EXPECT_TRUE(w.payloads("all-done").empty());
    EXPECT_TRUE(w.workers->started().empty());
    // Paused and scheduled jobs alone leave the queue not busy, so no busy period ends and no
    // all-done can follow.
    EXPECT_FALSE(w.m->with_jobs([](const JobQueue& q) { return q.busy; }));
  }
}

TEST(PumpTest, AJobStillHeldByItsWorkerIsNotStartedTwice) {
  QueueWorld w;
  w.workers->with_child = false;
  w.put(Job{.id = "held"});
  w.put(Job{.id = "next"});
  // The running entry is added without a status change, so held still reads queued, yet the pump
  // must skip it.
  w.m->with_jobs([](JobQueue& q) { q.running["held"] = RunningEntry{}; });  // its first worker is still winding down
  pump_queue(*w.m);
  EXPECT_EQ(w.start_order(), std::vector<std::string>{"next"});
  EXPECT_EQ(w.status("held"), JobStatus::queued);

  // settle_run drops the running entry, and the next pump then starts held after next.
  settle_run(*w.m, "held", nullptr, StopsHonoured::all, [](Job&) {});  // the first worker lets go
  pump_queue(*w.m);
  EXPECT_EQ(w.start_order(), (std::vector<std::string>{"next", "held"}));
}

TEST(PumpTest, SchedulerTickQueuesDueJobsAndStartsThem) {
  QueueWorld w;
  w.workers->with_child = false;
  const std::int64_t now = clock::now_ms();
  // due was due a millisecond ago and later is an hour ahead. paused is also past its start time,
  // but it is not scheduled, so the tick leaves it.
  w.put(Job{.id = "due", .status = JobStatus::scheduled, .stage = "Waiting", .startAt = now - 1});
  w.put(Job{.id = "later", .status = JobStatus::scheduled, .startAt = now + 3'600'000});
  w.put(Job{.id = "paused", .status = JobStatus::paused, .startAt = now - 1});

  // The tick returns how many jobs it moved from scheduled to queued, then starts them, so due
  // goes through queued to running.
  EXPECT_EQ(scheduler_tick(*w.m), 1u);
  ASSERT_TRUE(w.workers->wait_started(1));
  EXPECT_EQ(w.workers->started(), std::vector<std::string>{"due"});
  auto due = w.job("due").value();
  EXPECT_EQ(due.status, JobStatus::running);
  EXPECT_EQ(due.startAt, now - 1) << "startAt stays";
  EXPECT_EQ(w.emitted_statuses("due"), (std::vector<std::string>{"queued", "running"}));
  EXPECT_EQ(w.status("later"), JobStatus::scheduled);
  EXPECT_EQ(w.status("paused"), JobStatus::paused);
  // A save puts its records in the journal before it returns (the saver may have folded them into jobs.json since).
  EXPECT_TRUE(kivo::testing::saved_somewhere(w.dir.path()))
      << "saved";
  // due is no longer scheduled, so a second tick moves nothing.
  EXPECT_EQ(scheduler_tick(*w.m), 0u);
}

TEST(PumpTest, SchedulerChecksEveryIntervalOfItsClockUntilStopped) {
  kivo::testing::TempDir dir;
  settings::Settings s;
  s.downloadDir = (dir / "Downloads").string();
  auto m = new_download_manager(nullptr, dir / "bin", dir.path(), s, dir / "settings.json");
  auto add_due = [&](const std::string& id) {
    m->with_jobs([&](JobQueue& q) {
      q.jobs.push_back(Job{.id = id, .status = JobStatus::scheduled, .startAt = clock::now_ms() - 1});
    });
  };
  add_due("first");
  // A manual clock: the scheduler waits on it, and an interval passes only when the test calls
  // advance.
  auto time = std::make_shared<kivo::testing::ManualClock>();
  std::stop_source stop;
  auto scheduler = start_scheduler(m, stop.get_token(), time);
  // Waiting until the scheduler is blocked on the clock ensures that its first check cannot have
  // happened yet.
  ASSERT_TRUE(eventually([&] { return time->waiting() == 1; }));
  EXPECT_EQ(get_job(*m, "first")->status, JobStatus::scheduled) << "nothing before the first interval";
  time->advance(kSchedulerInterval);
  // One interval later the due job has been queued.
  EXPECT_TRUE(eventually([&] { return get_job(*m, "first")->status == JobStatus::queued; }));

  stop.request_stop();
  add_due("second");
  // After the stop an interval passes with a due job waiting, yet the job is never queued.
  time->advance(kSchedulerInterval);
  scheduler.reset();  // its thread has ended
  EXPECT_EQ(get_job(*m, "second")->status, JobStatus::scheduled);
}

TEST(PumpTest, TaskbarShowsTheTruncatedMeanOfRunningJobs) {
  QueueWorld w;
  // With no jobs, the taskbar shows no progress state and 0.
  update_taskbar_progress(*w.m);
  using P = platform::fake::RecordingShell::Progress;
  EXPECT_EQ(w.shell->progress().back(), (P{platform::TaskbarState::none, 0}));

  w.put(Job{.id = "a", .status = JobStatus::running, .progress = 10.0});
  w.put(Job{.id = "b", .status = JobStatus::processing, .progress = 55.9});
  w.put(Job{.id = "c", .status = JobStatus::paused, .progress = 100.0});
  w.put(Job{.id = "d", .status = JobStatus::queued, .progress = 90.0});
  update_taskbar_progress(*w.m);
  // Only running and processing jobs count: (10 + 55.9) / 2 = 32.95, truncated to 32. The paused
  // 100 and the queued 90 are left out.
  EXPECT_EQ(w.shell->progress().back(), (P{platform::TaskbarState::normal, 32}));
}

}  // namespace
}  // namespace kivo::queue
