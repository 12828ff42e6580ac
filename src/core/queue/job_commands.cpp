#include "queue/job_commands.h"

#include <unistd.h>

#include <set>
#include <string_view>

#include "fs/paths.h"
#include "programs/runner.h"
#include "queue/job_temp.h"
#include "queue/pump.h"

namespace kivo::queue {

namespace {

// Whether the worker of the job at `at` is asked to pause and has not yet let go of it.
bool pausing(const ListChange& c, std::size_t at) { return c.worker_stop(c.jobs()[at].id) == StopReason::pause; }

// Whether the worker of the job at `at` is asked to cancel or remove it: no later command undoes that.
bool ending(const ListChange& c, std::size_t at) { return c.worker_stop(c.jobs()[at].id) > StopReason::pause; }

// A queued job without a worker is paused; any other without one is only announced (its status
// stays). A job with a worker is saved as the stop leaves it, except one resumed while its pause
// settles, which is paused again: the last command wins. A job whose cancel settles stays as it is.
void pause_in(ListChange& c, std::size_t at) {
  if (ending(c, at)) return;
  const bool worker = c.worker_stop(c.jobs()[at].id).has_value();
  // Edited before the stop is noted, so that an undo puts the job back as it was.
  if (!worker || c.jobs()[at].status == JobStatus::queued) {
    Job& j = c.edit(at);
    if (j.status == JobStatus::queued) j.status = JobStatus::paused;
  }
  c.stop(c.jobs()[at].id, StopReason::pause);
}

// A job whose worker is still settling a pause is queued: the stop leaves it so (apply_stop), the
// run's last lines do not take it back (QueueRunHost), and the pump starts it once the worker has
// let go of it. A job whose cancel settles stays as it is.
void resume_in(ListChange& c, std::size_t at) {
  if (ending(c, at)) return;
  const bool settling = pausing(c, at);
  Job& j = c.edit(at);
  if (j.status == JobStatus::paused || j.status == JobStatus::error || j.status == JobStatus::canceled ||
      j.status == JobStatus::scheduled || settling) {
    j.status = JobStatus::queued;
    j.error.clear();
    j.stage.clear();
  }
}

}  // namespace

Saved pause_job(DownloadManager& m, std::string_view id) {
  return change_jobs(m, [&](ListChange& c) {
    if (const std::size_t at = c.find(id); at != c.jobs().size()) pause_in(c, at);
  });
}

Saved resume_job(DownloadManager& m, std::string_view id) {
  Saved saved = change_jobs(m, [&](ListChange& c) {
    if (const std::size_t at = c.find(id); at != c.jobs().size()) resume_in(c, at);
  });
  pump_queue(m);
  return saved;
}

Saved cancel_job(DownloadManager& m, std::string_view id) {
  return change_jobs(m, [&](ListChange& c) {
    if (c.stop(id, StopReason::cancel)) return;
    const std::size_t at = c.find(id);
    if (at == c.jobs().size()) return;
    Job& j = c.edit(at);
    j.cookieFile.clear();  // the temporary data goes whatever the status
    if (j.status != JobStatus::done) {
      j.status = JobStatus::canceled;
      j.speed = 0;
      j.progress = 0;
      j.downloaded = 0;
    }
    c.then([canceled = j] { delete_job_temp(canceled); });
  });
}

Saved remove_job(DownloadManager& m, std::string_view id, bool delete_file) {
  return change_jobs(m, [&](ListChange& c) {
    if (c.stop(id, StopReason::remove)) return;
    const std::size_t at = c.find(id);
    if (at == c.jobs().size()) return;
    c.then([removed = c.jobs()[at], delete_file] {
      // A file only, never a folder, and never through a path relative to the working folder.
      if (delete_file && fs::is_absolute(removed.file)) ::unlink(removed.file.c_str());
      if (removed.status != JobStatus::done) delete_job_temp(removed);
    });
    c.take(at);
  });
}

Saved clear_finished_jobs(DownloadManager& m) {
  return change_jobs(m, [](ListChange& c) {
    c.take_if([](const Job& j) { return j.status == JobStatus::done || j.status == JobStatus::canceled; });
  });
}

// Each of these is one change of the list: written whole, or refused whole.
Saved resume_all_jobs(DownloadManager& m) {
  Saved saved = change_jobs(m, [](ListChange& c) {
    for (std::size_t i = 0; i < c.jobs().size(); ++i)
      if (c.jobs()[i].status == JobStatus::paused || c.jobs()[i].status == JobStatus::error || pausing(c, i))
        resume_in(c, i);
  });
  pump_queue(m);
  return saved;
}

Saved pause_all_jobs(DownloadManager& m) {
  return change_jobs(m, [](ListChange& c) {
    for (std::size_t i = 0; i < c.jobs().size(); ++i)
      if (is_active(c.jobs()[i].status)) pause_in(c, i);
  });
}

namespace {

// Pauses every running and processing job, kills their children and saves; a job whose cancel was
// asked ends canceled, and a removed one stays removed. The flag (stopped or held) is set before the
// kills and tells the pump to start nothing: the workers they end pump.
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
  for (auto& stop : stops) raise_stop(*stop, StopReason::pause);
  // All at once: the downloaders that save their progress on the way out do it side by side,
  // and the program goes on (to its end, or to an update) only once they have.
  programs::kill_trees_and_wait(children);
  std::vector<Job> downloads_canceled;
  m.with_jobs([&](JobQueue& q) {
    // The few jobs at work, looked at once rather than for every job of the list.
    std::set<std::string_view, std::less<>> cancels;
    for (const auto& [id, entry] : q.running)
      if (entry.stop->load() == StopReason::cancel) cancels.insert(id);
    auto canceled = [&](const Job& j) { return cancels.contains(j.id); };
    q.jobs.edit_if(
        [&](const Job& j) {
          return j.status == JobStatus::running || j.status == JobStatus::processing || canceled(j);
        },
        [&](Job& j) {
          if (canceled(j)) {
            if (j.status == JobStatus::running) downloads_canceled.push_back(j);
            apply_stop(j, StopReason::cancel);
            return;
          }
          j.status = JobStatus::paused;
          j.speed = 0;
        });
  });
  (void)save_jobs(m);  // the flush writes jobs.json whatever the journal could take
  flush_jobs(m);
  // Their programs have ended: their parts go now, not only once their workers get there (a quit
  // may end the program first, and the next start keeps what a listed job left).
  for (const Job& j : downloads_canceled) delete_job_temp(j);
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
      if (is_active(j.status) && stop_asked(q, j.id) != StopReason::cancel) ids.push_back(j.id);
    return ids;
  });
}

bool has_active_jobs(DownloadManager& m) { return !active_job_ids(m).empty(); }

}  // namespace kivo::queue
