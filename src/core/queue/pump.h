#pragma once
// The queue pump: starts waiting jobs under the parallel limit. Any thread.
#include "queue/download_manager.h"

namespace kivo::queue {

// Starts queued jobs, in list order, while fewer than `maxConcurrent` run.
void pump_queue(DownloadManager& m);
// Shows the mean progress of the running jobs on the taskbar button.
void update_taskbar_progress(DownloadManager& m);

}  // namespace kivo::queue
