/*
 * Reads, raises and applies the stop asked of a running job's worker: raise_stop never lowers the
 * shared flag, stop_asked finds it by job id among the running entries, and apply_stop gives a job
 * the fields a pause or cancel leaves.
 */
#include "queue/job_queue.h"

namespace kivo::queue {

void raise_stop(std::atomic<StopReason>& flag, StopReason reason) {
  StopReason held = flag.load();
  // On failure compare_exchange_weak reloads held, so the loop ends once the flag holds reason or
  // a stronger stop.
  while (held < reason && !flag.compare_exchange_weak(held, reason)) {
  }
}

StopReason stop_asked(const JobQueue& q, std::string_view id) {
  auto it = q.running.find(std::string(id));
  return it == q.running.end() ? StopReason::none : it->second.stop->load();
}

void apply_stop(Job& j, StopReason reason) {
  switch (reason) {
    case StopReason::pause:
      // A queued job keeps its status, so one resumed meanwhile is not shown paused.
      if (j.status != JobStatus::queued) j.status = JobStatus::paused;
      j.stage.clear();
      j.speed = 0;
      j.eta = -1;
      if (kind_of(j.kind) == JobKind::convert) {  // a paused conversion starts again from the beginning
        j.progress = 0;
        j.downloaded = 0;
      }
      return;
    case StopReason::cancel:
      j.status = JobStatus::canceled;
      j.stage.clear();
      j.speed = 0;
      j.progress = 0;
      j.downloaded = 0;
      j.eta = -1;
      j.cookieFile.clear();  // its folder goes with the temporary data
      return;
    case StopReason::none:
    case StopReason::remove:
      return;
  }
}

}  // namespace kivo::queue
