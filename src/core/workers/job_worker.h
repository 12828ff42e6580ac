#pragma once
// The download worker: one thread per started job. It picks how the job is downloaded (the
// engine, aria2c for hosted files and torrents, or a conversion), runs the program, follows its
// output into the job's progress and reports the outcome to the queue.
#include <memory>

#include "queue/download_manager.h"

namespace kivo::workers {

// The body of a worker thread; the pump starts it detached (DownloadManager::start_worker).
void job_thread(std::shared_ptr<queue::DownloadManager> m, queue::Job job, queue::StopFlag stop);

}  // namespace kivo::workers
