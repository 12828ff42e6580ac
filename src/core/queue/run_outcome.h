#pragma once
// Where a started job's run meets the queue: the host its worker talks to (queue/run_host.h), the
// child's process id for the stop commands, and what happens to the job when the run has ended.
// Any thread (the job's worker) unless said otherwise.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "programs/tool_paths.h"
#include "queue/download_manager.h"
#include "queue/run_host.h"
#include "settings/settings.h"

namespace kivo::queue {

// The download worker as the pump starts it, on a thread of its own: the run's host, its job, and
// the settings and folders as they were at the start.
using RunWorker = std::function<void(std::shared_ptr<RunHost> host, Job job, settings::Settings settings,
                                     programs::Folders folders)>;
// Makes `worker` what the pump starts for each job (see set_worker).
void set_run_worker(DownloadManager& m, RunWorker worker);

// The host of the run that the pump started for `job`; `stop` is the flag of its running entry.
std::shared_ptr<RunHost> open_run(std::shared_ptr<DownloadManager> m, Job job, StopFlag stop);

// Adds a child's process id to the run's children for the stop commands; kills it at once when a
// stop came first.
void register_child(DownloadManager& m, std::string_view id, std::uint32_t pid, const StopFlag& stop);

// Ends a run; the worker calls it once and then ends. It is called after the child has ended,
// or without any child when the worker finds its stop flag set before starting one, or fails
// before it (any RunEnd will do for a stop: the stop wins). A pause, cancel or remove asked for
// is applied; otherwise the result is saved (finish_job), the job retried on one connection, or
// failed. Then jobs.json is saved and the queue pumped.
// While the result is being saved the job keeps its running entry: a pause or cancel that comes
// then is too late (the job ends done, its file whole), a remove takes the job out of the list
// once the file is in place and leaves the file there.
void complete_run(DownloadManager& m, const Job& job, const StopFlag& stop, RunEnd end);

}  // namespace kivo::queue
