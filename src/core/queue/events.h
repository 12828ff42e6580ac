#pragma once
// The queue's events to the page. Any thread; never under a queue lock.
#include <string_view>

#include "queue/download_manager.h"

namespace kivo::queue {

// "job" with the whole job, keys in declaration order.
void emit_job(DownloadManager& m, const Job& job);
// "job-removed" with the job's id.
void emit_job_removed(DownloadManager& m, std::string_view id);
// Sets a job's stage and emits it; a job no longer listed is left alone.
void show_stage(DownloadManager& m, std::string_view id, std::string_view stage);

}  // namespace kivo::queue
