#pragma once
// The download worker: one thread per started job. It picks how the job is downloaded (the
// engine, aria2c for hosted files and torrents, or a conversion), runs the program, follows its
// output into the job's progress and reports to the queue through the run's host
// (queue/run_host.h).
//
// A pause, cancel or remove that arrives before the download program starts (while a hosted
// file is resolved or a YouTube link is pre-read) is honoured: the pre-read's probe is
// registered as the job's child so the stop kills it, and the stop flag is checked after each
// such step and before the start.
#include <memory>

#include "programs/tool_paths.h"
#include "queue/run_host.h"
#include "settings/settings.h"

namespace kivo::workers {

// The body of a worker thread, as the pump starts it (queue::set_run_worker).
void job_thread(std::shared_ptr<queue::RunHost> host, queue::Job job, settings::Settings settings,
                programs::Folders folders);

// Runs the job to its end on the calling thread; every outcome goes to the host.
void run_job(queue::RunHost& host, queue::Job job, const settings::Settings& settings,
             const programs::Folders& folders);

}  // namespace kivo::workers
