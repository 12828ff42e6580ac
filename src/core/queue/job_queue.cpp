#include "queue/job_queue.h"

namespace kivo::queue {

void apply_stop(Job& j, StopReason reason) {
  switch (reason) {
    case StopReason::pause:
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
