#include "queue/pump.h"

#include <algorithm>
#include <exception>
#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

#include "app/show_window.h"
#include "clock/clock.h"
#include "json/write.h"
#include "queue/events.h"
#include "queue/finishing.h"

namespace kivo::queue {
namespace {

// The first queued job, in list order, that no worker still holds.
Job* next_to_start(JobQueue& q) {
  for (Job& j : q.jobs)
    if (j.status == JobStatus::queued && !q.running.contains(j.id)) return &j;
  return nullptr;
}

void start_worker_thread(DownloadManager& m, const Job& job, const StopFlag& stop) {
  try {
    std::thread(m.start_worker, m.shared_from_this(), job, stop).detach();
  } catch (const std::exception& e) {  // no thread could be made: the job cannot run now
    fail_job(m, job.id, fmt::format("Could not start the download: {}", e.what()));
  }
}

// The window comes up before the page hears "all-done"; both on the main context, in that order.
void announce_all_done(DownloadManager& m, const std::string& after_done) {
  if (!m.shell) return;
  std::string payload;
  json::append_string(payload, after_done);
  m.shell->post([shell = m.shell, payload = std::move(payload)]() mutable {
    app::show_main_window(*shell);
    shell->emit("all-done", std::move(payload));
  });
}

}  // namespace

void pump_queue(DownloadManager& m) {
  const std::uint32_t limit = settings_snapshot(m).maxConcurrent;
  std::vector<std::pair<Job, StopFlag>> started;
  if (m.start_worker && !m.stopped.load() && !m.held.load()) {
    std::unique_lock lock(m.queue_mutex);
    while (m.queue.running.size() < limit) {
      Job* next = next_to_start(m.queue);
      if (!next) break;
      next->status = JobStatus::running;
      next->stage = "Starting…";
      next->error.clear();
      RunningEntry entry;
      StopFlag stop = entry.stop;
      m.queue.running.insert_or_assign(next->id, std::move(entry));
      Job copy = *next;
      lock.unlock();
      emit_job(m, copy);
      start_worker_thread(m, copy, stop);
      lock.lock();
    }
  }
  update_taskbar_progress(m);

  bool busy = false;
  {
    std::lock_guard lock(m.queue_mutex);
    busy = !m.queue.running.empty() ||
           std::any_of(m.queue.jobs.begin(), m.queue.jobs.end(), [](const Job& j) { return j.status == JobStatus::queued; });
  }
  if (busy) {
    m.busy.store(true);
    return;
  }
  if (!m.busy.exchange(false)) return;
  const std::string after_done = settings_snapshot(m).afterDone;
  if (!after_done.empty()) announce_all_done(m, after_done);
}

void update_taskbar_progress(DownloadManager& m) {
  double sum = 0;
  std::size_t count = 0;
  {
    std::lock_guard lock(m.queue_mutex);
    for (const Job& j : m.queue.jobs)
      if (j.status == JobStatus::running || j.status == JobStatus::processing) {
        sum += j.progress;
        ++count;
      }
  }
  if (!m.shell) return;
  if (count == 0) {
    m.shell->set_taskbar_progress(platform::TaskbarState::none, 0);
    return;
  }
  const double mean = std::clamp(sum / static_cast<double>(count), 0.0, 100.0);
  m.shell->set_taskbar_progress(platform::TaskbarState::normal, static_cast<std::uint64_t>(mean));
}

void requeue_job(DownloadManager& m, std::string_view id) {
  // Only a job that is still scheduled: one the user changed since the check keeps its status.
  if (auto copy = update_job(m, id, [](Job& j) {
        if (j.status != JobStatus::scheduled) return;
        j.status = JobStatus::queued;
        j.stage.clear();
      }))
    emit_job(m, *copy);
}

std::size_t scheduler_tick(DownloadManager& m) {
  const std::int64_t now = clock::now_ms();
  std::vector<std::string> due;
  {
    std::lock_guard lock(m.queue_mutex);
    for (const Job& j : m.queue.jobs)
      if (j.status == JobStatus::scheduled && j.startAt <= now) due.push_back(j.id);
  }
  if (due.empty()) return 0;
  for (const auto& id : due) requeue_job(m, id);
  save_jobs(m);
  pump_queue(m);
  return due.size();
}

void start_scheduler(std::shared_ptr<DownloadManager> m, std::chrono::milliseconds interval) {
  std::thread([m = std::move(m), interval]() mutable {
    for (;;) {
      std::this_thread::sleep_for(interval);
      // Nobody else can reach the manager any more (the program holds it for its whole life).
      if (m.use_count() == 1) return;
      scheduler_tick(*m);
    }
  }).detach();
}

}  // namespace kivo::queue
