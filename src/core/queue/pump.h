#pragma once
// The queue pump, the scheduler and the taskbar progress. The pump is the only place where a job
// starts: queued jobs, in list order, while fewer than `maxConcurrent` have a worker. It runs on
// whichever thread calls it (a command, the scheduler, a worker that ended) and has no thread of
// its own. Any thread; never under a queue lock.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "clock/ticker.h"
#include "queue/download_manager.h"

namespace kivo::queue {

inline constexpr std::chrono::milliseconds kSchedulerInterval{15'000};

// What the pump starts for each job (the download worker, see set_run_worker in
// queue/run_outcome.h); none, and nothing starts.
void set_worker(DownloadManager& m, WorkerStart start);
// How the window is brought forward at the end of a busy period; the shell's show_window until
// one is set.
void set_window_opener(DownloadManager& m, std::function<void()> open);

// Starts what may start (each on a detached thread running the worker), updates the taskbar, and
// at the end of a busy period brings the window forward and emits "all-done" with the afterDone
// setting, when that is set. A queued job whose previous worker has not yet let go of it (its
// running entry is still there) waits for that worker instead of getting a second one. After
// stop_all nothing starts any more: the workers that end then must not start new children;
// while the queue is held for an update nothing starts until it is released; while a command's
// change is being written (change_jobs) nothing starts, and its writer pumps once it is written
// or undone.
void pump_queue(DownloadManager& m);
// Shows the truncated mean progress of the running and processing jobs on the taskbar button,
// or no progress when there are none.
void update_taskbar_progress(DownloadManager& m);

// Stores new settings (SettingsStore::apply_and_save: repaired, the folder in use kept when the new
// one is blank, saved), pumps the queue (the parallel limit may have grown), and gives the stored
// record; or the error when settings.json could not be written, and then nothing changes.
std::expected<settings::Settings, std::string> apply_settings(DownloadManager& m, settings::Settings s);

// Starts the scheduler: a ticker that every `interval` of `clock` moves the scheduled jobs whose
// time has come to the queue (scheduler_tick). It ends with `stop`, or once the manager is gone.
std::unique_ptr<clock::Ticker> start_scheduler(std::weak_ptr<DownloadManager> m, std::stop_token stop,
                                               std::shared_ptr<clock::TickClock> clock = clock::steady_tick_clock(),
                                               std::chrono::milliseconds interval = kSchedulerInterval);
// One check of the scheduler: requeues every due scheduled job, then saves and pumps once when
// there was any. Gives how many were requeued.
std::size_t scheduler_tick(DownloadManager& m);
// Makes a scheduled job queued with an empty stage (its startAt stays) and emits it; a job in any
// other status is only emitted. No save, no pump.
void requeue_job(DownloadManager& m, std::string_view id);

}  // namespace kivo::queue
