// jobs.json from kept records: after any mix of list changes, commands and worker changes, the
// text is byte for byte the whole list written afresh, and a write copies only what changed. The
// list's size kept from the journal's records is the size of that text.
#include "queue/jobs_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "queue/adding.h"
#include "queue/download_manager.h"
#include "queue/events.h"
#include "queue/job_commands.h"
#include "queue/list_bytes.h"
#include "queue/run_outcome.h"
#include "support/queue_world.h"
#include "support/waiting.h"

namespace {

using namespace kivo::queue;
using kivo::testing::eventually;
using kivo::testing::QueueWorld;
using kivo::testing::read_file;
using kivo::testing::Verdict;

// What jobs.json must hold: every job written afresh, with the stops workers have not applied yet.
std::string whole_text(const JobQueue& q) {
  std::vector<Job> jobs;
  for (const Job& j : q.jobs) {
    const auto entry = q.running.find(j.id);
    const StopReason stop = entry == q.running.end() ? StopReason::none : entry->second.stop->load();
    if (stop == StopReason::remove) continue;
    apply_stop(jobs.emplace_back(j), stop);
  }
  return jobs_json(jobs);
}

// Takes the list as the saver does and the whole text under one lock; builds off it.
struct Written {
  std::string text;
  std::string whole;
  std::size_t copied;
};
Written write_both(JobsFileText& file, const JobQueue& q) {
  file.take(q);
  std::string whole = whole_text(q);
  std::string text;
  for (std::string_view piece : file.build()) text += piece;
  return {std::move(text), std::move(whole), file.copied()};
}

Job sample(const std::string& id) {
  return Job{.id = id, .url = "https://media.test/" + id, .title = "Title \"" + id + "\" ü", .kind = "video",
             .status = JobStatus::done, .progress = 100, .total = 1234};
}

// A running entry for `id` whose worker has not applied the stop `r` yet.
void stop_pending(JobQueue& q, const std::string& id, StopReason r) {
  RunningEntry e;
  e.stop->store(r);
  q.running[id] = e;
}

// A change of the list and how many jobs the write after it must copy.
struct Step {
  const char* name;
  std::function<void()> change;
  std::size_t copied;
};

// Makes each change in turn and writes after it: always the whole list, copying only what changed.
void write_after_each(JobsFileText& file, const JobQueue& q, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    step.change();
    const Written w = write_both(file, q);
    EXPECT_EQ(w.text, w.whole) << step.name;
    EXPECT_EQ(w.copied, step.copied) << step.name;
  }
}

TEST(JobsFile, EachChangeOfTheListIsWrittenAndOnlyItIsCopied) {
  JobQueue q;
  JobsFileText file;
  const auto stop_of = [&](const std::string& id, StopReason r) { stop_pending(q, id, r); };
  write_after_each(file, q, {
      {"nothing yet", [] {}, 0},
      {"five added", [&] { q.jobs.append({sample("a"), sample("b"), sample("c"), sample("d"), sample("e")}); }, 5},
      {"nothing changed", [] {}, 0},
      {"one field", [&] { q.jobs.edit(2).progress = 50.5; }, 1},
      {"0.0 to -0.0", [&] { q.jobs.edit(1).speed = -0.0; }, 1},
      {"a longer and a shorter text",
       [&] {
         q.jobs.edit(0).title = std::string(3000, 'x');
         q.jobs.edit(4).title.clear();
       },
       2},
      {"a very long text", [&] { q.jobs.edit(2).title = std::string(200'000, 'y'); }, 1},
      {"gone again, so the kept block is built again", [&] { q.jobs.edit(2).title = "short"; }, 1},
      {"a change after that", [&] { q.jobs.edit(3).progress = 1; }, 1},
      {"appended", [&] { q.jobs.push_back(sample("f")); }, 1},
      {"put in front", [&] { q.jobs.insert(0, sample("g")); }, 1},
      {"taken from the middle", [&] { (void)q.jobs.take(3); }, 0},
      {"removed and changed", [&] {
         q.jobs.erase_if([](const Job& j) { return j.id == "a" || j.id == "e"; });
         q.jobs.edit(q.jobs.find("f")).error = "bad\n\x01";
       },
       1},
      {"a duplicate id", [&] { q.jobs.push_back(sample("b")); }, 1},
      {"each running one changed",
       [&] {
         q.jobs.edit_if([](const Job& j) { return j.id == "b" || j.id == "g"; },
                        [](Job& j) { j.status = JobStatus::running; });
       },
       3},
      {"a pause pending", [&] { stop_of("d", StopReason::pause); }, 1},
      {"still pending", [] {}, 1},
      {"its entry gone before the worker applied it", [&] { q.running.erase("d"); }, 1},
      {"a removal pending", [&] { stop_of("f", StopReason::remove); }, 0},
      {"the removal applied",
       [&] {
         (void)q.jobs.take(q.jobs.find("f"));
         q.running.erase("f");
       },
       0},
      {"a cancel pending of a duplicate id", [&] { stop_of("b", StopReason::cancel); }, 2},
      {"the cancel applied",
       [&] {
         q.jobs.edit_if([](const Job& j) { return j.id == "b"; }, [](Job& j) { apply_stop(j, StopReason::cancel); });
         q.running.erase("b");
       },
       2},
      {"every job changed", [&] { q.jobs.edit_if([](const Job&) { return true; }, [](Job& j) { j.site = "s"; }); },
       4},
      {"emptied", [&] { q.jobs.erase_if([](const Job&) { return true; }); }, 0},
      {"filled again", [&] { q.jobs.replace_all({sample("h"), sample("i")}); }, 2},
  });
}

TEST(JobsFile, AWriteThatIsNotBuiltLeavesTheKeptTextInUse) {
  JobQueue q;
  JobsFileText file;
  q.jobs.append({sample("a"), sample("b"), sample("c")});
  (void)write_both(file, q);
  q.jobs.edit(1).progress = 7;
  file.take(q);  // never built
  q.jobs.edit(2).progress = 8;
  const Written w = write_both(file, q);
  EXPECT_EQ(w.text, w.whole);
  EXPECT_EQ(w.copied, 2u);
}

// The list loaded at start is kept as written: the first write copies nothing that did not change
// since, and the text is still the whole list (the empty list, a running job's stop, a removal).
TEST(JobsFile, AListPrimedAtStartIsNotCopiedAgain) {
  JobQueue q;
  JobsFileText file;
  file.prime(q.jobs);
  const Written w = write_both(file, q);
  EXPECT_EQ(w.text, "[]");
  EXPECT_EQ(w.copied, 0u);

  q.jobs.replace_all({sample("a"), sample("b"), sample("c"), sample("d")});
  file = JobsFileText{};
  file.prime(q.jobs);
  write_after_each(file, q, {
      {"nothing changed since the start", [] {}, 0},
      {"one field", [&] { q.jobs.edit(1).progress = 12.5; }, 1},
      {"a stop pending for a running one", [&] { stop_pending(q, "c", StopReason::pause); }, 1},
      {"one removed", [&] { (void)q.jobs.take(0); }, 1},
  });
}

// The size kept from the journal's records (list_bytes.h) follows every kind of change, and a
// change taken back (never written) leaves it as it was.
TEST(ListBytes, FollowsTheListThroughEveryKindOfChange) {
  JobQueue q;
  q.jobs.replace_all({sample("a"), sample("b")});
  JobsFileText file;
  file.prime(q.jobs);
  ListBytes bytes;
  bytes.prime(q.jobs, file.primed_sizes());
  EXPECT_EQ(bytes.bytes(), whole_text(q).size());

  std::uint64_t since = q.jobs.last_version();
  struct Step {
    const char* name;
    std::function<void()> change;
    bool undone = false;  // the records are taken back (never written)
  };
  const Step steps[] = {
      {"added", [&] { q.jobs.append({sample("c"), sample("d"), sample("e")}); }},
      {"a longer and a shorter text",
       [&] {
         q.jobs.edit(0).title = std::string(3000, 'x');
         q.jobs.edit(4).title.clear();
       }},
      {"an add taken back", [&] { q.jobs.push_back(sample("f")); }, true},
      {"a change taken back", [&] { q.jobs.edit(1).title = std::string(500, 'z'); }, true},
      {"taken out", [&] { (void)q.jobs.take(2); }},
      {"a pause pending", [&] { stop_pending(q, "d", StopReason::pause); }},
      {"a removal pending", [&] { stop_pending(q, "b", StopReason::remove); }},
      {"the removal applied",
       [&] {
         (void)q.jobs.take(q.jobs.find("b"));
         q.running.erase("b");
       }},
      {"emptied", [&] { q.jobs.erase_if([](const Job&) { return true; }); }},
      {"filled again", [&] { q.jobs.append({sample("g")}); }},
  };
  for (const Step& step : steps) {
    const std::size_t was = bytes.bytes();
    step.change();
    // A pending stop is written as a change of its job, as change_jobs has the journal write it.
    for (const auto& [id, entry] : q.running)
      if (const auto at = q.jobs.find(id); at != q.jobs.size()) q.jobs.touch(at);
    const auto records = journal_changes(q, since);
    const std::size_t taken = bytes.take(records);
    if (step.undone) {
      bytes.undo();
      EXPECT_EQ(bytes.bytes(), was) << step.name;
      continue;  // the list keeps the change unwritten, as after a refused change; written with the next
    }
    since = q.jobs.last_version();
    EXPECT_EQ(taken, whole_text(q).size()) << step.name;
    EXPECT_EQ(bytes.bytes(), taken) << step.name;
  }
}

// Many mixed commands and worker changes on a real queue. After each one a write is taken as the
// saver takes it and compared with the whole list under the same lock; now and then the saver's
// own file is compared once every worker has settled.
TEST(JobsFile, MixedCommandsAndWorkersAlwaysWriteTheWholeList) {
  QueueWorld world([](kivo::settings::Settings& s) { s.maxConcurrent = 3; });
  world.workers->with_child = false;
  DownloadManager& m = *world.m;
  JobsFileText file;
  std::mt19937 random(18);
  const auto pick = [&](auto&& among) -> std::string {
    std::vector<std::string> ids;
    m.with_jobs([&](const JobQueue& q) {
      for (const Job& j : q.jobs)
        if (among(q, j)) ids.push_back(j.id);
    });
    if (ids.empty()) return {};
    return ids[random() % ids.size()];
  };
  const auto any = [](const JobQueue&, const Job&) { return true; };
  const auto running = [](const JobQueue& q, const Job& j) { return q.running.contains(j.id); };
  const auto stop_flag = [&](const std::string& id) {
    return m.with_jobs([&](const JobQueue& q) {
      const auto it = q.running.find(id);
      return it == q.running.end() ? RunningEntry{}.stop : it->second.stop;
    });
  };
  const auto settled_file_is_whole = [&] {
    ASSERT_TRUE(eventually([&] {
      pause_all_jobs(m);
      return world.workers->live() == 0 && !has_active_jobs(m);
    }));
    flush_jobs(m);
    const std::string whole = m.with_jobs([](const JobQueue& q) { return whole_text(q); });
    EXPECT_EQ(read_file(world.dir / "jobs.json"), whole);
  };

  int added = 0;
  for (int step = 0; step < 400; ++step) {
    std::string id;
    switch (random() % 12) {
      case 0:
      case 1: {
        NewJob r{.url = "https://media.test/v" + std::to_string(++added), .kind = "video", .quality = "best",
                 .format = "mp4"};
        ASSERT_TRUE(add_jobs(m, {r, r}).has_value());
        break;
      }
      case 2:
        if (!(id = pick(any)).empty()) pause_job(m, id);
        break;
      case 3:
        if (!(id = pick(any)).empty()) resume_job(m, id);
        break;
      case 4:
        if (!(id = pick(any)).empty()) cancel_job(m, id);
        break;
      case 5:
        if (!(id = pick(any)).empty()) remove_job(m, id, false);
        break;
      case 6:
      case 7:
        if (!(id = pick(running)).empty()) {
          const double to = static_cast<double>(random() % 1000) / 10;
          open_run(world.m, Job{.id = id}, stop_flag(id))
              ->merge_progress([&](Job& j) { j.progress = to; j.speed = to * 1000; }, random() % 2 == 0, true);
        }
        break;
      case 8:
        if (!(id = pick(running)).empty()) world.workers->decide(id, Verdict{});
        break;
      case 9:
        if (!(id = pick(running)).empty())
          world.workers->decide(id, Verdict{.kind = random() % 2 ? Verdict::fail : Verdict::retry, .message = "no"});
        break;
      case 10:
        if (!(id = pick(any)).empty()) show_stage(m, id, "Stage " + std::to_string(step));
        break;
      case 11:
        if (random() % 4 == 0) clear_finished_jobs(m);
        else if (random() % 2 == 0) resume_all_jobs(m);
        else settled_file_is_whole();
        break;
    }
    const Written w = m.with_jobs([&](const JobQueue& q) { return write_both(file, q); });
    ASSERT_EQ(w.text, w.whole) << "step " << step;
  }
  settled_file_is_whole();
}

}  // namespace
