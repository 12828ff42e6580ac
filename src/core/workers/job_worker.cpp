#include "workers/job_worker.h"

#include "queue/finishing.h"
#include "queue/pump.h"

namespace kivo::workers {

// Downloads arrive with the download worker; until then a started job fails at once.
void job_thread(std::shared_ptr<queue::DownloadManager> m, queue::Job job, queue::StopFlag) {
  queue::fail_job(*m, job.id, "Not available yet.");
  queue::save_jobs(*m);
  queue::pump_queue(*m);
}

}  // namespace kivo::workers
