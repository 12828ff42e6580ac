#pragma once
// What the queue lock guards: the job list, the running entries and the pump's flags. Any thread,
// under the queue lock (DownloadManager::with_jobs).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queue/job.h"
#include "queue/job_list.h"

namespace kivo::queue {

enum class StopReason : std::uint8_t { none = 0, pause = 1, cancel = 2, remove = 3 };
using StopFlag = std::shared_ptr<std::atomic<StopReason>>;

// A job whose worker has been started and has not yet finished with its child program.
struct RunningEntry {
  StopFlag stop = std::make_shared<std::atomic<StopReason>>(StopReason::none);
  // The run's children so far (a conversion runs several at once); a stop kills each. One that
  // has already ended is left alone (see programs::kill_tree).
  std::vector<std::uint32_t> children;
  // The job as its removal took it out of the list while the run went on: what the run's end
  // deletes with the temporary data.
  std::optional<Job> removed;
};

// A stop asked of a job's worker by a change that is not written yet (list_change.h): the journal
// writes the job as the stop will leave it; the flag is set once the change is written.
struct PendingStop {
  std::string id;
  StopReason reason;
  StopFlag flag;  // the worker's
  std::optional<Job> removed;  // a remove: the job as it took it out of the list
};

class DownloadManager;
// Runs one started job to its end on a thread of its own (see run_outcome.h for the download
// worker's side of it).
using WorkerStart = std::function<void(std::shared_ptr<DownloadManager>, Job, StopFlag)>;

// Everything the queue lock guards.
struct JobQueue {
  JobList jobs;                                 // in the order added
  std::map<std::string, RunningEntry> running;  // job id -> entry
  WorkerStart start_worker;                     // what the pump starts for a job; none: nothing starts
  std::function<void()> show_window;            // brings the window forward at "all-done"; none: the shell's
  bool busy = false;                            // a busy period is under way (see pump_queue)
  bool stopped = false;                         // stop_all ran: the pump starts nothing more
  bool held = false;                            // an update is being installed: nothing starts until released
  // A command's change is being written (change_jobs) and may yet be undone: the pump starts
  // nothing and ends no busy period meanwhile, and notes that it was called, so that the change's
  // writer pumps once it is written or undone.
  bool writing = false;
  bool pump_missed = false;
};

// Sets the flag to `reason` unless it holds a stronger stop (pause < cancel < remove): a cancel or
// a remove once asked of a worker is never turned into a pause.
void raise_stop(std::atomic<StopReason>& flag, StopReason reason);
// The stop asked of the worker of the job with this id; none while it was asked nothing, or when
// the job has no worker.
StopReason stop_asked(const JobQueue& q, std::string_view id);

// What a pause or cancel that a running job's worker has not yet applied leaves of the job (a job
// resumed meanwhile stays queued); nothing for none or remove.
void apply_stop(Job& j, StopReason reason);

}  // namespace kivo::queue
