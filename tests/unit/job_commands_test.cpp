// Every status change of a job in one table, then the job commands' own edge cases, stopping
// everything, and stops that must leave no process behind.
#include <gtest/gtest.h>

#include "clock/clock.h"
#include "json/parse.h"
#include "queue/adding.h"
#include "queue/finishing.h"
#include "queue/job_commands.h"
#include "queue/pump.h"
#include "support/queue_world.h"
#include "support/saved_jobs.h"

namespace kivo::queue {
namespace {

using kivo::testing::deadline_in;
using kivo::testing::eventually;
using kivo::testing::process_gone;
using kivo::testing::QueueWorld;
using kivo::testing::read_file;
using kivo::testing::Verdict;
using kivo::testing::write_file;

// The id of the job under test. The job-removed payload "\"j\"" checked below is this id as a JSON
// string.
constexpr const char* kId = "j";

// Counts entries in q.running, read through with_jobs.
std::size_t running_entries(QueueWorld& w) {
  return w.m->with_jobs([](const JobQueue& q) { return q.running.size(); });
}

// Reads the job's stop flag; a job with no running entry gives StopReason::none.
StopReason stop_reason(QueueWorld& w, const std::string& id = kId) {
  return w.m->with_jobs([&](const JobQueue& q) {
    auto it = q.running.find(id);
    return it == q.running.end() ? StopReason::none : it->second.stop->load();
  });
}

// The job under test: half downloaded, with a temporary folder holding its cookie file and a part
// file. With a worker, it was started by the pump and its worker runs a real child; the worker
// waits for release() after its child ended, so the state in between can be seen.
Job prepare(QueueWorld& w, JobStatus status, bool worker) {
  // The temporary folder gets a cookie file and a part file, and a finished result sits in
  // downloads. The rows can then check which of these a command deletes.
  const auto temp = w.temp_of(kId);
  write_file(temp / "cookies.txt", "cookies");
  write_file(temp / "part.bin", "part");
  write_file(w.downloads() / "done.mp4", "result");
  auto fill = [&](Job& j) {
    j.status = status;
    j.stage = "Downloading";
    j.progress = 40;
    j.downloaded = 400;
    j.total = 1000;
    j.speed = 5;
    j.eta = 7;
    j.error = "old error";
    j.file = (w.downloads() / "done.mp4").string();
    j.cookieFile = (temp / "cookies.txt").string();
    // A scheduled job gets a start 1 ms in the past, so one scheduler tick makes it due. Other
    // statuses get 0.
    j.startAt = status == JobStatus::scheduled ? clock::now_ms() - 1 : 0;
  };
  if (!worker) {
    Job j{.id = kId};
    fill(j);
    return w.put(j);
  }
  // hold_completion keeps the worker from finishing after its child ends until release(kId). The
  // pump starts the job, and wait_child waits for its child to run. fill then overwrites the
  // fields, so the listed status is the requested one while a real worker holds the job.
  w.workers->hold_completion = true;
  w.put(Job{.id = kId});
  pump_queue(*w.m);
  EXPECT_TRUE(w.workers->wait_child(kId));
  return update_job(*w.m, kId, fill).value();
}

bool temp_gone(QueueWorld& w) { return !std::filesystem::exists(w.temp_of(kId)); }

// A command on a job with a worker sets the stop flag and kills the child, and changes nothing
// else at once but a remove, which takes the job out of the list. Then the worker lets go of the
// job.
void stop_with_worker(QueueWorld& w, const std::function<void()>& command, StopReason reason) {
  const Job before = w.job(kId).value();
  const auto child = w.workers->run_of(kId)->child;
  // The child is read before the command, since a remove takes the job out of the list at once.
  command();
  if (reason == StopReason::remove) {
    EXPECT_FALSE(w.job(kId).has_value()) << "out of the list at once";
  } else {
    EXPECT_EQ(w.job(kId), before) << "unchanged until the worker ends";
  }
  EXPECT_EQ(stop_reason(w), reason);
  EXPECT_TRUE(eventually([&] { return process_gone(child); })) << "child killed";
  // The temporary folder must outlive the stop until the worker lets go; each row's effects check
  // what happens to it afterwards.
  EXPECT_FALSE(temp_gone(w)) << "kept until the worker ends";
  w.workers->release(kId);
  EXPECT_TRUE(w.wait_idle());
}

// With no worker set, a later pump has nothing to start jobs with, so queued jobs stay queued.
void no_start(QueueWorld& w) { set_worker(*w.m, nullptr); }

// A stop, then `then` while the worker is still settling it (its child is gone, the worker has not
// let go of the job); then the worker lets go. `restarts`: the pump may start the job again, and
// its second run has begun when this returns.
void while_a_stop_settles(QueueWorld& w, const std::function<void()>& stop,
                          const std::vector<std::function<void()>>& then, bool restarts) {
  // The child is captured before stop() runs, because a remove may take the job out of the list.
  const auto child = w.workers->run_of(kId)->child;
  stop();
  EXPECT_TRUE(eventually([&] { return process_gone(child); })) << "child killed";
  for (const auto& command : then) command();
  // no_start must come before release: the release can trigger the pump, which would otherwise
  // start the job again.
  if (!restarts) no_start(w);
  w.workers->release(kId);
  if (restarts) {
    // The count of 2 includes the start made in prepare.
    EXPECT_TRUE(w.workers->wait_started(2)) << "started again once the worker let go";
  } else {
    EXPECT_TRUE(w.wait_idle());
  }
}

TEST(JobStatusTable, EveryTransition) {
  using S = JobStatus;
  struct Row {
    const char* trigger;
    std::optional<S> before;  // none: a new job
    bool worker;
    std::function<void(QueueWorld&)> act;
    std::optional<S> after;                            // none: taken out of the list
    std::function<void(Job& expected, const Job& actual)> other;  // the other fields that change
    std::function<void(QueueWorld&)> effects;          // what else must have happened
  };
  // none leaves the expected job as before apart from its status; nothing checks no further
  // effects.
  auto none = [](Job&, const Job&) {};
  auto nothing = [](QueueWorld&) {};
  // Exactly one job-removed event, whose payload is kId as a JSON string.
  auto removed_event = [](QueueWorld& w) { EXPECT_EQ(w.payloads("job-removed"), std::vector<std::string>{"\"j\""}); };
  // A pause clears stage, zeroes speed and sets eta to -1. Progress, downloaded bytes and any
  // error stay.
  auto paused_fields = [](Job& e, const Job&) {
    e.stage.clear();
    e.speed = 0;
    e.eta = -1;
  };
  // A cancel also resets progress and downloaded bytes and drops the cookie file. The error text
  // stays.
  auto canceled_fields = [](Job& e, const Job&) {
    e.stage.clear();
    e.speed = 0;
    e.progress = 0;
    e.downloaded = 0;
    e.eta = -1;
    e.cookieFile.clear();
  };
  auto resumed_fields = [](Job& e, const Job&) {
    e.error.clear();
    e.stage.clear();
  };
  // What a worker's pause and a resume leave between them: the pause's fields, and no error.
  auto paused_then_resumed_fields = [&](Job& e, const Job& a) {
    paused_fields(e, a);
    resumed_fields(e, a);
  };
  // Saves and flushes the list, then builds a new manager on the same folder and settings. Each
  // row starting from running or processing expects the reloaded job to come back paused.
  auto restart = [](QueueWorld& w) {
    save_jobs(*w.m);
    flush_jobs(*w.m);
    w.m = new_download_manager(w.shell, w.dir / "bin", w.dir.path(), settings_snapshot(*w.m), w.dir / "settings.json");
  };
  auto restarted_fields = [&](Job& e, const Job& a) {
    paused_fields(e, a);
    e.cookieFile.clear();  // never written to jobs.json
  };
  // Returns an act that adds one job starting start_in ms from now and renames it to kId, so the
  // row checks can find it. 3'600'000 ms is one hour, well past the 30 s threshold, so that row's
  // job is scheduled rather than queued.
  auto add = [](std::int64_t start_in) {
    return [start_in](QueueWorld& w) {
      no_start(w);
      NewJob r{.url = "https://a.test/v", .kind = "video", .quality = "best", .format = "mp4"};
      r.startAt = clock::now_ms() + start_in;
      auto ids = add_jobs(*w.m, {r});
      ASSERT_TRUE(ids.has_value());
      update_job(*w.m, ids->at(0), [](Job& j) { j.id = kId; });
    };
  };

  const std::vector<Row> rows = {
      {"add", std::nullopt, false, add(0), S::queued, none, nothing},
      {"add with a start > 30 s ahead", std::nullopt, false, add(3'600'000), S::scheduled, none, nothing},
      {"program start", S::running, false, restart, S::paused, restarted_fields, nothing},
      {"program start", S::processing, false, restart, S::paused, restarted_fields, nothing},
      {"scheduler, startAt <= now", S::scheduled, false,
       [](QueueWorld& w) {
         // The tick alone must make the due job queued; no_start keeps the pump from running it
         // straight on.
         no_start(w);
         scheduler_tick(*w.m);
       },
       S::queued, [](Job& e, const Job&) { e.stage.clear(); }, nothing},
      {"pump, slot free", S::queued, false,
       [](QueueWorld& w) {
         // The worker starts without a real child, so the row only sees the pump's own changes:
         // running, "Starting…" and no error.
         w.workers->with_child = false;
         pump_queue(*w.m);
       },
       S::running,
       [](Job& e, const Job&) {
         e.stage = "Starting…";
         e.error.clear();
       },
       [](QueueWorld& w) {
         EXPECT_EQ(running_entries(w), 1u);
         EXPECT_TRUE(w.workers->wait_started(1));
       }},
      {"pause, with a worker", S::running, true,
       [](QueueWorld& w) { stop_with_worker(w, [&] { pause_job(*w.m, kId); }, StopReason::pause); }, S::paused,
       paused_fields, [](QueueWorld& w) { EXPECT_FALSE(temp_gone(w)); }},
      {"pause, with a worker", S::processing, true,
       [](QueueWorld& w) { stop_with_worker(w, [&] { pause_job(*w.m, kId); }, StopReason::pause); }, S::paused,
       paused_fields, nothing},
      {"pause then resume, with a worker", S::running, true,
       [](QueueWorld& w) {
         // resume during the settling shows queued at once. After the release the pump starts the
         // job again, giving the "Starting…" stage in the expected fields.
         while_a_stop_settles(w, [&] { pause_job(*w.m, kId); }, {[&] {
                                resume_job(*w.m, kId);
                                EXPECT_EQ(w.status(kId), S::queued) << "the list shows it at once";
                              }},
                              true);
       },
       S::running,
       [&](Job& e, const Job& a) {
         paused_then_resumed_fields(e, a);
         e.stage = "Starting…";  // and the pump started it again
       },
       nothing},
      {"pause all then resume all, with a worker", S::processing, true,
       [](QueueWorld& w) {
         // resume_all after pause_all puts the settling job back to queued. no_start keeps it
         // there, so the row ends at queued, not running.
         while_a_stop_settles(w, [&] { pause_all_jobs(*w.m); }, {[&] { resume_all_jobs(*w.m); }}, false);
       },
       S::queued,
       paused_then_resumed_fields, nothing},
      {"pause, resume, pause, with a worker", S::running, true,
       [](QueueWorld& w) {
         // A pause after the resume wins: the job ends paused, with the error and stage cleared by
         // the resume in between.
         while_a_stop_settles(w, [&] { pause_job(*w.m, kId); },
                              {[&] { resume_job(*w.m, kId); }, [&] { pause_job(*w.m, kId); }}, false);
       },
       S::paused,
       paused_then_resumed_fields, nothing},
      {"remove, then pause and resume, with a worker", S::running, true,
       [](QueueWorld& w) {
         // A removed job stays removed: pause and resume on its id find nothing. Its temporary
         // folder goes once the worker lets go.
         while_a_stop_settles(w, [&] { remove_job(*w.m, kId, false); },
                              {[&] { pause_job(*w.m, kId); }, [&] { resume_job(*w.m, kId); }}, false);
       },
       std::nullopt, none,
       [&](QueueWorld& w) {
         removed_event(w);
         EXPECT_TRUE(temp_gone(w));
       }},
      {"remove, then pause all and resume all, with a worker", S::processing, true,
       [](QueueWorld& w) {
         while_a_stop_settles(w, [&] { remove_job(*w.m, kId, false); },
                              {[&] { pause_all_jobs(*w.m); }, [&] { resume_all_jobs(*w.m); }}, false);
       },
       std::nullopt, none,
       [&](QueueWorld& w) {
         removed_event(w);
         EXPECT_TRUE(temp_gone(w));
       }},
      {"cancel, then pause, with a worker", S::running, true,
       [](QueueWorld& w) {
         // Canceled beats the later pause. Status and fields are those of a plain cancel, and the
         // temporary folder is removed.
         while_a_stop_settles(w, [&] { cancel_job(*w.m, kId); }, {[&] { pause_job(*w.m, kId); }}, false);
       },
       S::canceled, canceled_fields, [](QueueWorld& w) { EXPECT_TRUE(temp_gone(w)); }},
      {"cancel, then pause all and resume all, with a worker", S::running, true,
       [](QueueWorld& w) {
         while_a_stop_settles(w, [&] { cancel_job(*w.m, kId); },
                              {[&] { pause_all_jobs(*w.m); }, [&] { resume_all_jobs(*w.m); }}, false);
       },
       S::canceled, canceled_fields, [](QueueWorld& w) { EXPECT_TRUE(temp_gone(w)); }},
      {"cancel, with a worker", S::running, true,
       [](QueueWorld& w) { stop_with_worker(w, [&] { cancel_job(*w.m, kId); }, StopReason::cancel); }, S::canceled,
       canceled_fields, [](QueueWorld& w) { EXPECT_TRUE(temp_gone(w)); }},
      {"remove, with a worker", S::processing, true,
       [](QueueWorld& w) { stop_with_worker(w, [&] { remove_job(*w.m, kId, true); }, StopReason::remove); },
       std::nullopt, none,
       [&](QueueWorld& w) {
         removed_event(w);
         EXPECT_TRUE(temp_gone(w));
         EXPECT_TRUE(std::filesystem::exists(w.downloads() / "done.mp4")) << "deleteFile plays no part";
       }},
      {"worker: result produced", S::running, true,
       [](QueueWorld& w) {
         // A default Verdict makes the fake worker produce a result, clip.mp4. Its size is that of
         // "payload of j", 12 bytes, which becomes both downloaded and total.
         w.workers->decide(kId, Verdict{});
         w.workers->release(kId);
         EXPECT_TRUE(w.wait_idle());
       },
       S::done,
       [&](Job& e, const Job& a) {
         e.stage.clear();
         e.progress = 100;
         e.speed = 0;
         e.eta = -1;
         e.file = a.file;  // checked in effects
         e.downloaded = e.total = std::string("payload of j").size();
         e.finished = a.finished;
         e.cookieFile.clear();
       },
       [](QueueWorld& w) {
         EXPECT_EQ(w.job(kId)->file, (w.downloads() / "clip.mp4").string());
         EXPECT_GT(w.job(kId)->finished, 0);
         EXPECT_EQ(w.emitted_statuses(kId).back(), "done");
         auto statuses = w.emitted_statuses(kId);
         // The second-to-last emitted status must be processing, the "Saving…" step, right before
         // done.
         EXPECT_EQ(statuses[statuses.size() - 2], "processing") << "Saving… first";
         EXPECT_TRUE(temp_gone(w));
       }},
      {"worker: failure", S::processing, true,
       [](QueueWorld& w) {
         // The worker's "ERROR: Video unavailable" is expected in the job as "Video unavailable",
         // without the prefix.
         w.workers->decide(kId, Verdict{Verdict::fail, "", false, "ERROR: Video unavailable"});
         w.workers->release(kId);
         EXPECT_TRUE(w.wait_idle());
       },
       S::error,
       [](Job& e, const Job&) {
         e.error = "Video unavailable";
         e.stage.clear();
         e.speed = 0;
         e.eta = -1;
         e.cookieFile.clear();
       },
       [](QueueWorld& w) {
         // On failure only the cookie file is deleted; the part file stays for a later resume.
         EXPECT_FALSE(std::filesystem::exists(w.temp_of(kId) / "cookies.txt"));
         EXPECT_TRUE(std::filesystem::exists(w.temp_of(kId) / "part.bin")) << "the rest stays";
         EXPECT_EQ(running_entries(w), 0u);
       }},
      {"worker: retry", S::running, true,
       [](QueueWorld& w) {
         no_start(w);
         // A retry verdict puts the job back in the queue with noTurbo set and a stage message.
         // no_start keeps it from being started straight away.
         w.workers->decide(kId, Verdict{Verdict::retry});
         w.workers->release(kId);
         EXPECT_TRUE(w.wait_idle());
       },
       S::queued,
       [](Job& e, const Job&) {
         e.noTurbo = true;
         e.stage = "Retrying with a single connection…";
         e.error.clear();
         e.speed = 0;
       },
       [](QueueWorld& w) {
         EXPECT_TRUE(std::filesystem::exists(w.temp_of(kId) / "cookies.txt"));
         EXPECT_TRUE(std::filesystem::exists(w.temp_of(kId) / "part.bin")) << "the retry goes on from the part";
         EXPECT_EQ(running_entries(w), 0u);
       }},
      {"pause, without a worker", S::queued, false, [](QueueWorld& w) { pause_job(*w.m, kId); }, S::paused, none,
       nothing},
      {"pause, without a worker", S::scheduled, false, [](QueueWorld& w) { pause_job(*w.m, kId); }, S::scheduled, none,
       nothing},
      {"pause, without a worker", S::done, false, [](QueueWorld& w) { pause_job(*w.m, kId); }, S::done, none, nothing},
      {"resume", S::paused, false, [](QueueWorld& w) { no_start(w);
         // A resume turns paused, failed, canceled and scheduled jobs into queued ones, clearing
         // error and stage; a done job is left as it is.
         resume_job(*w.m, kId); }, S::queued,
       resumed_fields, nothing},
      {"resume", S::error, false, [](QueueWorld& w) { no_start(w);
         resume_job(*w.m, kId); }, S::queued,
       resumed_fields, nothing},
      {"resume", S::canceled, false, [](QueueWorld& w) { no_start(w);
         resume_job(*w.m, kId); }, S::queued,
       resumed_fields, nothing},
      {"resume", S::scheduled, false, [](QueueWorld& w) { no_start(w);
         resume_job(*w.m, kId); }, S::queued,
       resumed_fields, nothing},
      {"resume", S::done, false, [](QueueWorld& w) { resume_job(*w.m, kId); }, S::done, none, nothing},
      {"cancel, without a worker", S::error, false, [](QueueWorld& w) { cancel_job(*w.m, kId); }, S::canceled,
       [](Job& e, const Job&) {
         // Unlike a cancel with a worker, stage and eta stay as they were; speed, progress,
         // downloaded bytes and the cookie file are reset.
         e.speed = 0;
         e.progress = 0;
         e.downloaded = 0;
         e.cookieFile.clear();
       },
       [](QueueWorld& w) { EXPECT_TRUE(temp_gone(w)); }},
      {"cancel, without a worker", S::done, false, [](QueueWorld& w) { cancel_job(*w.m, kId); }, S::done,
       [](Job& e, const Job&) { e.cookieFile.clear(); },
       [](QueueWorld& w) {
         EXPECT_TRUE(temp_gone(w));
         EXPECT_TRUE(std::filesystem::exists(w.downloads() / "done.mp4"));
       }},
      {"remove, without a worker", S::error, false, [](QueueWorld& w) { remove_job(*w.m, kId, false); },
       std::nullopt, none,
       [&](QueueWorld& w) {
         removed_event(w);
         EXPECT_TRUE(temp_gone(w));
         // w.temp_of puts job folders inside downloads/.kivo-temp. Removing the only job folder
         // leaves that parent empty, and it is expected to go too.
         EXPECT_FALSE(std::filesystem::exists(w.downloads() / ".kivo-temp")) << "left empty, so it goes too";
       }},
      {"remove, without a worker", S::done, false, [](QueueWorld& w) { remove_job(*w.m, kId, true); }, std::nullopt,
       none,
       [&](QueueWorld& w) {
         removed_event(w);
         EXPECT_FALSE(std::filesystem::exists(w.downloads() / "done.mp4"));
         EXPECT_FALSE(temp_gone(w)) << "a done job's temporary data is not touched";
       }},
      {"clear finished", S::done, false, [](QueueWorld& w) { clear_finished_jobs(*w.m); }, std::nullopt, none,
       [&](QueueWorld& w) {
         removed_event(w);
         EXPECT_TRUE(std::filesystem::exists(w.downloads() / "done.mp4"));
       }},
      {"clear finished", S::canceled, false, [](QueueWorld& w) { clear_finished_jobs(*w.m); }, std::nullopt, none,
       removed_event},
      {"clear finished", S::error, false, [](QueueWorld& w) { clear_finished_jobs(*w.m); }, S::error, none, nothing},
      {"stop all", S::processing, true,
       [](QueueWorld& w) {
         // stop_all sets the pause reason and kills the child. Unlike pause_job it leaves stage
         // and eta, zeroing only speed.
         const auto child = w.workers->run_of(kId)->child;
         stop_all(*w.m);
         EXPECT_EQ(stop_reason(w), StopReason::pause);
         EXPECT_TRUE(eventually([&] { return process_gone(child); }));
       },
       S::paused, [](Job& e, const Job&) { e.speed = 0; }, nothing},
      {"cancel, then stop all", S::running, true,
       [](QueueWorld& w) {
         const auto child = w.workers->run_of(kId)->child;
         // stop_all must not overwrite an earlier cancel: the reason stays cancel. The canceled
         // job no longer counts as active.
         cancel_job(*w.m, kId);
         EXPECT_TRUE(eventually([&] { return process_gone(child); }));
         EXPECT_TRUE(active_job_ids(*w.m).empty()) << "an update would resume it afterwards";
         stop_all(*w.m);
         EXPECT_EQ(stop_reason(w), StopReason::cancel);
       },
       S::canceled, canceled_fields,
       // Gone before the worker ends: the quit may end the program first.
       [](QueueWorld& w) { EXPECT_TRUE(temp_gone(w)); }},
      {"remove, then stop all", S::running, true,
       [](QueueWorld& w) {
         remove_job(*w.m, kId, false);
         // Likewise a remove keeps its reason through stop_all.
         stop_all(*w.m);
         EXPECT_EQ(stop_reason(w), StopReason::remove);
       },
       std::nullopt, none, removed_event},
  };

  // Each row runs in its own QueueWorld. The trace names the trigger and the starting status,
  // using the enum's names, or "(new)" for adds.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.trigger) + " from " +
                 (row.before ? std::string(json::EnumInfo<S>::names[static_cast<int>(*row.before)]) : "(new)"));
    QueueWorld w;
    Job before;
    if (row.before) before = prepare(w, *row.before, row.worker);
    // Clears what prepare recorded, so effects see only what act caused.
    w.shell->clear_records();
    row.act(w);
    auto actual = w.job(kId);
    if (!row.after) {
      EXPECT_FALSE(actual.has_value()) << "taken out of the list";
    } else if (!row.before) {
      ASSERT_TRUE(actual.has_value());
      EXPECT_EQ(actual->status, *row.after);
    } else {
      ASSERT_TRUE(actual.has_value());
      // expected is the prepared job with the new status and the row's field changes, then
      // compared whole. Any field a row does not mention must be unchanged.
      Job expected = before;
      expected.status = *row.after;
      row.other(expected, *actual);
      EXPECT_EQ(*actual, expected);
    }
    row.effects(w);
    // Releases any worker still held, so none outlives the world.
    w.workers->release_all();
  }
}


TEST(JobCommandsTest, ListCommandsKeepOrderAndPickTheirStatuses) {
  QueueWorld w;
  no_start(w);
  using S = JobStatus;
  // Two done jobs, one first and one last, check that clearing keeps the order of what remains.
  const std::vector<std::pair<std::string, S>> list = {{"d1", S::done},     {"e", S::error},   {"c", S::canceled},
                                                       {"p", S::paused},    {"q", S::queued},  {"s", S::scheduled},
                                                       {"d2", S::done}};
  for (const auto& [id, status] : list) w.put(Job{.id = id, .status = status});
  // Of these statuses only queued counts as active.
  EXPECT_EQ(active_job_ids(*w.m), std::vector<std::string>{"q"});
  EXPECT_TRUE(has_active_jobs(*w.m));

  clear_finished_jobs(*w.m);
  std::vector<std::string> left;
  for (const Job& j : jobs_snapshot(*w.m)) left.push_back(j.id);
  EXPECT_EQ(left, (std::vector<std::string>{"e", "p", "q", "s"}));
  // One job-removed event per cleared job, in list order.
  EXPECT_EQ(w.payloads("job-removed"), (std::vector<std::string>{"\"d1\"", "\"c\"", "\"d2\""}));

  resume_all_jobs(*w.m);  // paused and failed ones; scheduled ones wait for their time
  EXPECT_EQ(w.status("e"), S::queued);
  EXPECT_EQ(w.status("p"), S::queued);
  EXPECT_EQ(w.status("s"), S::scheduled);

  // A canceled job is not resumed by resume_all, only by a resume of its own.
  w.put(Job{.id = "c2", .status = S::canceled});
  resume_all_jobs(*w.m);
  EXPECT_EQ(w.status("c2"), S::canceled);

  pause_all_jobs(*w.m);
  // After the resume_all above, e, p and q were queued; pause_all pauses them all and leaves the
  // scheduled job.
  for (auto id : {"e", "p", "q"}) EXPECT_EQ(w.status(id), S::paused) << id;
  EXPECT_EQ(w.status("s"), S::scheduled);
  EXPECT_FALSE(has_active_jobs(*w.m)) << "paused, scheduled and canceled jobs are not active";
}

TEST(JobCommandsTest, UnknownIdChangesNothingButStillSaves) {
  QueueWorld w;
  w.put(Job{.id = "a", .status = JobStatus::paused});
  const auto before = jobs_snapshot(*w.m);
  pause_job(*w.m, "zz");
  cancel_job(*w.m, "zz");
  remove_job(*w.m, "zz", true);
  resume_job(*w.m, "zz");
  resume_job(*w.m, "a ");  // the whole id must match
  EXPECT_EQ(jobs_snapshot(*w.m), before);
  // Commands on unknown ids announce nothing.
  EXPECT_TRUE(w.shell->events().empty());
  // A save puts its records in the journal before it returns (the saver may have folded them into jobs.json since).
  EXPECT_TRUE(kivo::testing::saved_somewhere(w.dir.path()))
      << "saved";
}

// A command whose change the journal cannot take (here: a folder at its name) answers why and
// leaves everything as it was: the list with its versions, no event, the files, the download at
// work and its stop flag. Once the journal can be written again the same command goes through:
// the refused one left nothing behind.
TEST(JobCommandsTest, ARefusedCommandLeavesTheListAsItWasAndAnnouncesNothing) {
  using S = JobStatus;
  struct Case {
    const char* name;
    std::function<Saved(DownloadManager&)> command;
  };
  // Turns add_jobs's result into the Saved every other command returns, keeping its error.
  auto add = [](DownloadManager& m) -> Saved {
    auto ids = add_jobs(m, {NewJob{.url = "https://a.test/n", .kind = "video", .quality = "best", .format = "mp4"}});
    if (!ids) return std::unexpected(ids.error());
    return {};
  };
  const Case cases[] = {
      {"add", add},
      {"pause a queued job", [](DownloadManager& m) { return pause_job(m, "q"); }},
      {"pause the running job", [](DownloadManager& m) { return pause_job(m, "r"); }},
      {"resume a paused job", [](DownloadManager& m) { return resume_job(m, "p"); }},
      {"resume a failed job", [](DownloadManager& m) { return resume_job(m, "e"); }},
      {"cancel a paused job", [](DownloadManager& m) { return cancel_job(m, "p"); }},
      {"cancel the running job", [](DownloadManager& m) { return cancel_job(m, "r"); }},
      {"remove a done job and its file", [](DownloadManager& m) { return remove_job(m, "d", true); }},
      {"remove a paused job", [](DownloadManager& m) { return remove_job(m, "p", false); }},
      {"remove the running job", [](DownloadManager& m) { return remove_job(m, "r", false); }},
      {"clear finished", [](DownloadManager& m) { return clear_finished_jobs(m); }},
      {"pause all", [](DownloadManager& m) { return pause_all_jobs(m); }},
      {"resume all", [](DownloadManager& m) { return resume_all_jobs(m); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With one slot, only r runs. q stays queued, and every other status appears once, so each
    // command has its target.
    QueueWorld w([](settings::Settings& s) { s.maxConcurrent = 1; });
    w.workers->hold_completion = true;
    write_file(w.downloads() / "d.mp4", "result");
    for (const char* id : {"p", "e"}) write_file(w.temp_of(id) / "part.bin", "part");
    w.put(Job{.id = "r"});
    w.put(Job{.id = "q"});
    w.put(Job{.id = "p", .status = S::paused, .progress = 40});
    w.put(Job{.id = "e", .status = S::error, .error = "Video unavailable"});
    w.put(Job{.id = "c", .status = S::canceled});
    w.put(Job{.id = "d", .status = S::done, .file = (w.downloads() / "d.mp4").string()});
    w.put(Job{.id = "s", .status = S::scheduled, .startAt = clock::now_ms() + 3'600'000});
    pump_queue(*w.m);
    ASSERT_TRUE(w.workers->wait_child("r"));
    const auto child = w.workers->run_of("r")->child;
    // A first save opens the journal, so the failure below comes from the journal's write, not its
    // creation.
    ASSERT_TRUE(save_jobs(*w.m));  // the journal is open

    const auto journal = w.dir / "jobs.journal";
    // A folder in place of the journal file makes every journal write fail.
    std::filesystem::remove(journal);
    std::filesystem::create_directories(journal / "inside");
    // The jobs and their versions are snapshotted together, so a refused command must not even
    // bump a version.
    const auto before = w.m->with_jobs([](const JobQueue& q) { return std::pair(q.jobs.all(), q.jobs.versions()); });
    w.shell->clear_records();

    auto refused = c.command(*w.m);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Could not save the download list: ")) << refused.error();
    EXPECT_EQ(w.m->with_jobs([](const JobQueue& q) { return std::pair(q.jobs.all(), q.jobs.versions()); }), before);
    EXPECT_TRUE(w.shell->events().empty()) << w.shell->events().front().name;
    EXPECT_EQ(stop_reason(w, "r"), StopReason::none);
    EXPECT_FALSE(process_gone(child)) << "the download goes on";
    EXPECT_EQ(read_file(w.downloads() / "d.mp4"), "result");
    for (const char* id : {"p", "e"}) EXPECT_TRUE(std::filesystem::exists(w.temp_of(id) / "part.bin")) << id;

    // With the folder gone the journal can be written again, and the same command must now
    // succeed.
    std::filesystem::remove_all(journal);
    auto next = c.command(*w.m);
    EXPECT_TRUE(next) << next.error();
    // Not every command announces an event; a stop of r may only set its flag, so either counts.
    EXPECT_TRUE(!w.shell->events().empty() || stop_reason(w, "r") != StopReason::none)
        << "announced, or asked of the worker, once written";
    w.workers->release_all();
  }
}

TEST(JobCommandsTest, TemporaryFolderOfAnotherJobKeepsKivoTemp) {
  QueueWorld w;
  // Two job folders, so removing a shows that only a's own folder goes.
  write_file(w.temp_of("a") / "part.bin", "x");
  write_file(w.temp_of("b") / "part.bin", "y");
  w.put(Job{.id = "a", .status = JobStatus::error});
  remove_job(*w.m, "a", false);
  EXPECT_FALSE(std::filesystem::exists(w.temp_of("a")));
  EXPECT_TRUE(std::filesystem::exists(w.temp_of("b") / "part.bin"));

  // An id read from a damaged jobs.json never makes the deletion leave the job's own folder.
  write_file(w.downloads() / "keep.txt", "k");
  // An id of ".." would point temp_of at the job folders' parent. The test expects keep.txt and
  // b's part file to survive.
  w.put(Job{.id = "..", .status = JobStatus::error});
  remove_job(*w.m, "..", false);
  EXPECT_TRUE(std::filesystem::exists(w.downloads() / "keep.txt"));
  EXPECT_TRUE(std::filesystem::exists(w.temp_of("b") / "part.bin"));
}

TEST(JobCommandsTest, AStopAskedOfARunningJobIsSavedBeforeItsWorkerEnds) {
  QueueWorld w;
  // The three started jobs are a, b and c; d stays queued.
  w.workers->hold_completion = true;  // the workers never get round to recording the stops
  for (auto id : {"a", "b", "c", "d"}) w.put(Job{.id = id});
  pump_queue(*w.m);
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(w.workers->wait_child(id)) << id;
  pause_job(*w.m, "a");
  cancel_job(*w.m, "b");
  remove_job(*w.m, "c", false);
  std::vector<Job> saved;
  // Polls the saved list until it holds three jobs; c's removal is already in it.
  EXPECT_TRUE(eventually([&] {
    auto read = kivo::testing::saved_jobs(w.dir.path());
    if (read) saved = *read;
    return read && read->size() == 3;
  })) << "soon, without a flush";
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0].id, "a");
  EXPECT_EQ(saved[0].status, JobStatus::paused);
  EXPECT_EQ(saved[1].id, "b");
  EXPECT_EQ(saved[1].status, JobStatus::canceled);
  // Third entry is d because c has left the list.
  EXPECT_EQ(saved[2].id, "d");
  EXPECT_EQ(saved[2].status, JobStatus::queued);
  EXPECT_FALSE(w.job("c").has_value()) << "out of the list at once";
  // Even after c's worker completes, the job does not come back.
  w.workers->release("c");
  EXPECT_TRUE(eventually([&] { return w.workers->run_of("c")->completed; }));
  EXPECT_FALSE(w.job("c").has_value());
}

TEST(JobCommandsTest, StopAllPausesRunningJobsKillsTheirChildrenAndKeepsQueuedOnes) {
  // Two slots: a and b run, c stays queued.
  QueueWorld w([](settings::Settings& s) { s.maxConcurrent = 2; });
  w.workers->hold_completion = true;  // the program exits right after; its workers never report
  for (auto id : {"a", "b", "c"}) w.put(Job{.id = id});
  pump_queue(*w.m);
  ASSERT_TRUE(w.workers->wait_child("a"));
  ASSERT_TRUE(w.workers->wait_child("b"));
  // A nonzero speed, so that stop_all's reset to 0 is visible.
  update_job(*w.m, "a", [](Job& j) { j.speed = 1000; });
  w.shell->clear_records();

  stop_all(*w.m);
  for (auto id : {"a", "b"}) {
    const auto run = w.workers->run_of(id).value();
    EXPECT_TRUE(eventually([&] { return process_gone(run.child); })) << id;
    auto j = w.job(id).value();
    EXPECT_EQ(j.status, JobStatus::paused);
    EXPECT_EQ(j.speed, 0.0);
    EXPECT_EQ(j.stage, "Starting…") << "stage stays";
  }
  EXPECT_EQ(w.status("c"), JobStatus::queued);
  EXPECT_TRUE(w.shell->events().empty()) << "no event";
  // jobs.json is read without a flush, so stop_all must have written it itself, in list order a,
  // b, c.
  auto saved = parse_jobs_json(read_file(w.dir / "jobs.json")).value();
  EXPECT_EQ(saved[0].status, JobStatus::paused);
  EXPECT_EQ(saved[1].status, JobStatus::paused);
  EXPECT_EQ(saved[2].status, JobStatus::queued);

  // The workers report the pause as the program goes down; no queued job may start then. One
  // resumed in the meantime stays queued for the next start.
  resume_job(*w.m, "a");
  w.workers->release_all();
  ASSERT_TRUE(w.wait_idle());
  pump_queue(*w.m);
  EXPECT_EQ(w.status("a"), JobStatus::queued);
  EXPECT_EQ(w.status("b"), JobStatus::paused);
  EXPECT_EQ(w.status("c"), JobStatus::queued);
  EXPECT_EQ(w.workers->started().size(), 2u);
}

TEST(JobCommandsTest, StopsLeaveNoProcessBehind) {
  struct Case {
    const char* command;
    std::function<void(DownloadManager&)> stop;
  };
  const Case cases[] = {
      {"pause", [](DownloadManager& m) { pause_job(m, kId); }},
      {"cancel", [](DownloadManager& m) { cancel_job(m, kId); }},
      {"remove", [](DownloadManager& m) { remove_job(m, kId, false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    QueueWorld w;
    // The worker's child starts a grandchild of its own, so a stop must end both.
    w.workers->with_grandchild = true;
    w.put(Job{.id = kId});
    pump_queue(*w.m);
    ASSERT_TRUE(w.workers->wait_child(kId));
    const auto run = w.workers->run_of(kId).value();
    // The grandchild is alive before the stop, so its absence afterwards is the stop's doing.
    ASSERT_FALSE(process_gone(run.grandchild));
    c.stop(*w.m);
    EXPECT_TRUE(w.wait_idle());
    EXPECT_TRUE(eventually([&] { return process_gone(run.child) && process_gone(run.grandchild); }));
  }
}

}  // namespace
}  // namespace kivo::queue
