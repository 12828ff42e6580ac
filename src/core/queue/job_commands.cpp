#include "queue/job_commands.h"

#include <unistd.h>

#include "fs/paths.h"
#include "programs/runner.h"
#include "queue/events.h"
#include "queue/job_temp.h"
#include "queue/pump.h"

namespace kivo::queue {

bool stop_running(DownloadManager& m, std::string_view id, StopReason reason) {
  const auto children = m.with_jobs([&](JobQueue& q) -> std::optional<std::vector<std::uint32_t>> {
    auto it = q.running.find(std::string(id));
    if (it == q.running.end()) return std::nullopt;
    it->second.stop->store(reason);
    // The next save writes the job as the stop leaves it.
    if (const std::size_t at = q.jobs.find(id); at != q.jobs.size()) q.jobs.touch(at);
    return it->second.children;
  });
  if (!children) return false;
  programs::kill_trees(*children);
  return true;
}

Saved pause_job(DownloadManager& m, std::string_view id) {
  // Saved as the stop leaves it, without waiting for the worker.
  if (stop_running(m, id, StopReason::pause)) return save_jobs(m);
  if (auto copy = update_job(m, id, [](Job& j) {
        if (j.status == JobStatus::queued) j.status = JobStatus::paused;
      }))
    emit_job(m, *copy);
  return save_jobs(m);
}

Saved resume_job(DownloadManager& m, std::string_view id) {
  if (auto copy = update_job(m, id, [](Job& j) {
        if (j.status == JobStatus::paused || j.status == JobStatus::error || j.status == JobStatus::canceled ||
            j.status == JobStatus::scheduled) {
          j.status = JobStatus::queued;
          j.error.clear();
          j.stage.clear();
        }
      }))
    emit_job(m, *copy);
  Saved saved = save_jobs(m);
  pump_queue(m);
  return saved;
}

Saved cancel_job(DownloadManager& m, std::string_view id) {
  if (stop_running(m, id, StopReason::cancel)) return save_jobs(m);
  if (auto copy = update_job(m, id, [](Job& j) {
        j.cookieFile.clear();  // the temporary data goes whatever the status
        if (j.status == JobStatus::done) return;
        j.status = JobStatus::canceled;
        j.speed = 0;
        j.progress = 0;
        j.downloaded = 0;
      })) {
    delete_job_temp(*copy);
    emit_job(m, *copy);
  }
  return save_jobs(m);
}

Saved remove_job(DownloadManager& m, std::string_view id, bool delete_file) {
  if (stop_running(m, id, StopReason::remove)) return save_jobs(m);
  if (auto removed = take_job(m, id)) {
    // A file only, never a folder, and never through a path relative to the working folder.
    if (delete_file && fs::is_absolute(removed->file)) ::unlink(removed->file.c_str());
    if (removed->status != JobStatus::done) delete_job_temp(*removed);
    emit_job_removed(m, id);
  }
  return save_jobs(m);
}

Saved clear_finished_jobs(DownloadManager& m) {
  std::vector<std::string> ids;
  m.with_jobs([&](JobQueue& q) {
    q.jobs.erase_if([&](const Job& j) {
      if (j.status != JobStatus::done && j.status != JobStatus::canceled) return false;
      ids.push_back(j.id);
      return true;
    });
  });
  for (const auto& id : ids) emit_job_removed(m, id);
  return save_jobs(m);
}

Saved resume_all_jobs(DownloadManager& m) {
  Saved saved;
  for (const Job& j : jobs_snapshot(m))
    if (j.status == JobStatus::paused || j.status == JobStatus::error)
      if (auto one = resume_job(m, j.id); !one) saved = std::move(one);
  return saved;
}

Saved pause_all_jobs(DownloadManager& m) {
  Saved saved;
  for (const Job& j : jobs_snapshot(m))
    if (is_active(j.status))
      if (auto one = pause_job(m, j.id); !one) saved = std::move(one);
  return saved;
}

namespace {

// Pauses every running and processing job, kills their children and saves. The flag (stopped or
// held) is set before the kills and tells the pump to start nothing: the workers they end pump.
void stop_running_jobs(DownloadManager& m, bool JobQueue::*flag) {
  std::vector<StopFlag> stops;
  std::vector<std::uint32_t> children;
  m.with_jobs([&](JobQueue& q) {
    q.*flag = true;
    for (auto& [id, entry] : q.running) {
      stops.push_back(entry.stop);
      children.insert(children.end(), entry.children.begin(), entry.children.end());
    }
  });
  for (auto& stop : stops) stop->store(StopReason::pause);
  // All at once: the downloaders that save their progress on the way out do it side by side,
  // and the program goes on (to its end, or to an update) only once they have.
  programs::kill_trees_and_wait(children);
  m.with_jobs([](JobQueue& q) {
    q.jobs.edit_if([](const Job& j) { return j.status == JobStatus::running || j.status == JobStatus::processing; },
                   [](Job& j) {
                     j.status = JobStatus::paused;
                     j.speed = 0;
                   });
  });
  (void)save_jobs(m);  // the flush writes jobs.json whatever the journal could take
  flush_jobs(m);
}

}  // namespace

void stop_all(DownloadManager& m) {
  stop_running_jobs(m, &JobQueue::stopped);
}

void hold_queue(DownloadManager& m) {
  stop_running_jobs(m, &JobQueue::held);
}

void release_queue(DownloadManager& m, const std::vector<std::string>& resume_ids) {
  m.with_jobs([](JobQueue& q) { q.held = false; });
  for (const auto& id : resume_ids) (void)resume_job(m, id);
  pump_queue(m);
}

std::vector<std::string> active_job_ids(DownloadManager& m) {
  return m.with_jobs([](const JobQueue& q) {
    std::vector<std::string> ids;
    for (const Job& j : q.jobs)
      if (is_active(j.status)) ids.push_back(j.id);
    return ids;
  });
}

bool has_active_jobs(DownloadManager& m) { return !active_job_ids(m).empty(); }

}  // namespace kivo::queue
