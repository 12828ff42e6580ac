/*
 * Ends a run's hold on its job in two steps: settle_run drops the running entry, picks the stop
 * reason and writes the job's outcome, all under the queue lock; announce_stop then does the
 * deleting and the events outside the lock.
 */
#include "queue/settle.h"

#include "queue/events.h"
#include "queue/job_temp.h"

namespace kivo::queue {

Settled settle_run(DownloadManager& m, std::string_view id, const StopFlag* own, StopsHonoured honoured,
                   const std::function<void(Job&)>& otherwise) {
  return m.with_jobs([&](JobQueue& q) {
    Settled s;
    std::optional<Job> removed;
    auto& running = q.running;
    // The entry counts as this run's only when its stop flag is `own` (or no flag is given);
    // another run's entry under the same id stays, and the reason comes from `own` instead.
    if (auto it = running.find(std::string(id)); it != running.end() && (!own || it->second.stop == *own)) {
      s.reason = it->second.stop->load();
      removed = std::move(it->second.removed);
      running.erase(it);
    } else if (own) {
      s.reason = (*own)->load();
    }
    // With remove_only, a pause or cancel reads as no stop, so `otherwise` runs.
    if (honoured == StopsHonoured::remove_only && s.reason != StopReason::remove) s.reason = StopReason::none;

    const std::size_t at = q.jobs.find(id);
    if (at == q.jobs.size()) {
      // An unlisted job is given back only when a remove took it out while the run went on; that
      // remove's command has already sent "job-removed".
      if (s.reason == StopReason::remove && removed) {
        s.job = std::move(removed);
        s.removed_before = true;
      }
      return s;
    }
    if (s.reason == StopReason::remove) {
      s.job = q.jobs.take(at);
      return s;
    }
    Job& j = q.jobs.edit(at);
    if (s.reason != StopReason::none) {
      apply_stop(j, s.reason);
    } else {
      otherwise(j);
      // Told before the lock is let go: the pump can hand this run's slot to the next job only
      // afterwards, so no listener ever sees more jobs at work than the parallel limit.
      emit_job(m, j);
    }
    s.job = j;
    return s;
  });
}

void announce_stop(DownloadManager& m, std::string_view id, const Settled& settled, const Job* worker_job) {
  switch (settled.reason) {
    case StopReason::none:
      return;
    case StopReason::pause:
      if (!settled.job) return;
      // A paused conversion starts again from the beginning, so its temporary folder is emptied.
      if (kind_of(settled.job->kind) == JobKind::convert) clear_temp_dir(job_temp_dir(settled.job->dir, std::string(id)));
      emit_job(m, *settled.job);
      return;
    case StopReason::cancel:
      if (!settled.job) return;
      delete_job_temp(*settled.job);
      emit_job(m, *settled.job);
      return;
    case StopReason::remove:
      if (settled.job)
        delete_job_temp(*settled.job);
      else if (worker_job)
        delete_job_temp(*worker_job);
      if (!settled.removed_before) emit_job_removed(m, id);
      return;
  }
}

}  // namespace kivo::queue
