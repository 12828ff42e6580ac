#pragma once
// The queue pump, the scheduler and the taskbar progress. The pump is the only place where a job
// starts: queued jobs, in list order, while fewer than `maxConcurrent` have a worker. It runs on
// whichever thread calls it (a command, the scheduler, a worker that ended) and has no thread of
// its own. Any thread; never under a queue lock.
#include <chrono>
#include <memory>
#include <string_view>

#include "queue/download_manager.h"

namespace kivo::queue {

inline constexpr std::chrono::milliseconds kSchedulerInterval{15'000};

// Starts what may start (each on a detached thread running `m.start_worker`), updates the
// taskbar, and at the end of a busy period shows the window and emits "all-done" with the
// afterDone setting, when that is set. A queued job whose previous worker has not yet let go of
// it (its running entry is still there) waits for that worker instead of getting a second one.
// After stop_all nothing starts any more: the workers that end then must not start new children;
// while the queue is held for an update nothing starts until it is released.
void pump_queue(DownloadManager& m);
// Shows the truncated mean progress of the running and processing jobs on the taskbar button,
// or no progress when there are none.
void update_taskbar_progress(DownloadManager& m);

// Starts the scheduler thread: every `interval` it moves the scheduled jobs whose time has come
// to the queue. It holds `m` and ends only once it holds the last reference to it.
void start_scheduler(std::shared_ptr<DownloadManager> m, std::chrono::milliseconds interval = kSchedulerInterval);
// One check of the scheduler: requeues every due scheduled job, then saves and pumps once when
// there was any. Gives how many were requeued.
std::size_t scheduler_tick(DownloadManager& m);
// Makes a scheduled job queued with an empty stage (its startAt stays) and emits it; a job in any
// other status is only emitted. No save, no pump.
void requeue_job(DownloadManager& m, std::string_view id);

}  // namespace kivo::queue
