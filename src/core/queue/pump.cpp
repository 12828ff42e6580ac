#include "queue/pump.h"

#include <algorithm>
#include <exception>
#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

#include "clock/clock.h"
#include "json/write.h"
#include "queue/events.h"
#include "queue/finishing.h"

namespace kivo::queue {
namespace {

// Where the first queued job is, in list order, that no worker still holds; the list's size when
// there is none.
std::size_t next_to_start(const JobQueue& q) {
  for (std::size_t i = 0; i < q.jobs.size(); ++i)
    if (q.jobs[i].status == JobStatus::queued && !q.running.contains(q.jobs[i].id)) return i;
  return q.jobs.size();
}

// A job the pump has marked running, with its worker and stop flag.
struct Started {
  Job job;
  StopFlag stop;
  WorkerStart worker;
};

void start_worker_thread(DownloadManager& m, Started started) {
  try {
    std::thread(std::move(started.worker), m.shared_from_this(), started.job, std::move(started.stop)).detach();
  } catch (const std::exception& e) {  // no thread could be made: the job cannot run now
    fail_job(m, started.job.id, fmt::format("Could not start the download: {}", e.what()));
  }
}

// The window comes up before the page hears "all-done"; both on the main context, in that order.
void announce_all_done(DownloadManager& m, std::function<void()> show_window, const std::string& after_done) {
  const auto& shell = m.shell();
  if (!shell) return;
  if (!show_window) show_window = [shell] { shell->show_window(); };
  std::string payload;
  json::append_string(payload, after_done);
  shell->post([shell, show_window = std::move(show_window), payload = std::move(payload)]() mutable {
    show_window();
    shell->emit("all-done", std::move(payload));
  });
}

}  // namespace

void set_worker(DownloadManager& m, WorkerStart start) {
  m.with_jobs([&](JobQueue& q) { q.start_worker = std::move(start); });
}

void set_window_opener(DownloadManager& m, std::function<void()> open) {
  m.with_jobs([&](JobQueue& q) { q.show_window = std::move(open); });
}

void pump_queue(DownloadManager& m) {
  const std::uint32_t limit = settings_snapshot(m).maxConcurrent;
  for (;;) {
    // One job at a time: its "job" event and thread start happen outside the lock.
    bool missed = false;
    auto started = m.with_jobs([&](JobQueue& q) -> std::optional<Started> {
      if (q.writing) {  // its writer pumps once the change is written or undone
        q.pump_missed = missed = true;
        return std::nullopt;
      }
      if (!q.start_worker || q.stopped || q.held || q.running.size() >= limit) return std::nullopt;
      const std::size_t at = next_to_start(q);
      if (at == q.jobs.size()) return std::nullopt;
      Job* next = &q.jobs.edit(at);
      next->status = JobStatus::running;
      next->stage = "Starting…";
      next->error.clear();
      RunningEntry entry;
      StopFlag stop = entry.stop;
      q.running.insert_or_assign(next->id, std::move(entry));
      return Started{*next, std::move(stop), q.start_worker};
    });
    if (missed) return;
    if (!started) break;
    emit_job(m, started->job);
    start_worker_thread(m, std::move(*started));
  }
  update_taskbar_progress(m);

  // The end of a busy period: nothing runs and nothing waits (the flag is cleared only once).
  std::function<void()> show_window;
  const bool ended = m.with_jobs([&](JobQueue& q) {
    if (q.writing) {  // the jobs that count may yet be undone
      q.pump_missed = true;
      return false;
    }
    const bool busy = !q.running.empty() || std::any_of(q.jobs.begin(), q.jobs.end(), [](const Job& j) {
      return j.status == JobStatus::queued;
    });
    const bool was_busy = std::exchange(q.busy, busy);
    if (busy || !was_busy) return false;
    show_window = q.show_window;
    return true;
  });
  if (!ended) return;
  const std::string after_done = settings_snapshot(m).afterDone;
  if (!after_done.empty()) announce_all_done(m, std::move(show_window), after_done);
}

void update_taskbar_progress(DownloadManager& m) {
  double sum = 0;
  std::size_t count = 0;
  m.with_jobs([&](const JobQueue& q) {
    for (const Job& j : q.jobs)
      if (j.status == JobStatus::running || j.status == JobStatus::processing) {
        sum += j.progress;
        ++count;
      }
  });
  const auto& shell = m.shell();
  if (!shell) return;
  if (count == 0) {
    shell->set_taskbar_progress(platform::TaskbarState::none, 0);
    return;
  }
  const double mean = std::clamp(sum / static_cast<double>(count), 0.0, 100.0);
  shell->set_taskbar_progress(platform::TaskbarState::normal, static_cast<std::uint64_t>(mean));
}

std::expected<settings::Settings, std::string> apply_settings(DownloadManager& m, settings::Settings s) {
  auto stored = m.settings().apply_and_save(std::move(s));
  pump_queue(m);
  return stored;
}

void requeue_job(DownloadManager& m, std::string_view id) {
  // Only a job that is still scheduled: one the user changed since the check keeps its status,
  // and its version, by which an undone change tells that nobody else changed the job since.
  auto copy = m.with_jobs([&](JobQueue& q) -> std::optional<Job> {
    const std::size_t at = q.jobs.find(id);
    if (at == q.jobs.size()) return std::nullopt;
    if (q.jobs[at].status != JobStatus::scheduled) return q.jobs[at];
    Job& j = q.jobs.edit(at);
    j.status = JobStatus::queued;
    j.stage.clear();
    return j;
  });
  if (copy) emit_job(m, *copy);
}

std::size_t scheduler_tick(DownloadManager& m) {
  const std::int64_t now = clock::now_ms();
  std::vector<std::string> due;
  m.with_jobs([&](const JobQueue& q) {
    for (const Job& j : q.jobs)
      if (j.status == JobStatus::scheduled && j.startAt <= now) due.push_back(j.id);
  });
  if (due.empty()) return 0;
  for (const auto& id : due) requeue_job(m, id);
  save_jobs(m);
  pump_queue(m);
  return due.size();
}

std::unique_ptr<clock::Ticker> start_scheduler(std::weak_ptr<DownloadManager> m, std::stop_token stop,
                                               std::shared_ptr<clock::TickClock> clock,
                                               std::chrono::milliseconds interval) {
  return std::make_unique<clock::Ticker>(
      clock::TickerTiming{.interval = interval},
      [m = std::move(m)] {
        if (auto manager = m.lock()) scheduler_tick(*manager);
      },
      std::move(stop), std::move(clock));
}

}  // namespace kivo::queue
