#pragma once
// What a started job's worker may ask of the queue while it runs the job, and how it reports the
// end. The worker gets its host, its job, and the settings and folders as they were at its start
// (see RunWorker in queue/run_outcome.h); it never sees the download manager itself. A test hands
// a worker a host of its own.
//
// Threads: a host belongs to its run's worker thread. It ends the run by calling complete() or
// fail(), exactly once, and asks nothing of the host afterwards.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "queue/job.h"

namespace kivo::queue {

// How a run ended, as the worker saw it.
struct RunEnd {
  bool success = false;                          // the child exited with code 0
  std::optional<std::filesystem::path> result;   // the file or folder it produced, when there is one
  bool multi_connection = false;                 // it downloaded over several connections (aria2c)
  std::optional<std::string> error;              // the last error the child reported
  std::optional<std::string> last_line;          // its most recent other output line
};

class RunHost {
 public:
  virtual ~RunHost() = default;

  // A pause, cancel or remove was asked for: the worker starts nothing more and ends the run with
  // complete() (any RunEnd will do: the stop wins).
  virtual bool stop_requested() const = 0;
  // Sets the job's stage and emits the job.
  virtual void show_stage(std::string_view stage) = 0;
  // Records the process id of a child of the run for the stop commands (a run may have several at
  // once); kills the child at once when a stop came first.
  virtual void register_child(std::uint32_t pid) = 0;
  // Applies `change` to the listed job; then emits it and updates the taskbar when `emit`, and
  // saves jobs.json when `save`. False (and nothing emitted) when the job is no longer listed.
  virtual bool merge_progress(const std::function<void(Job&)>& change, bool emit, bool save) = 0;
  // A new id of the job-id form, for a file the run names.
  virtual std::string new_id() = 0;

  // Ends the run after its child ended, or without a child when the worker stopped before one:
  // an asked-for stop is applied, else the result saved, the job retried on one connection or
  // failed; then jobs.json is saved and the queue pumped. `job` is the worker's copy of the job
  // (with any analysis file it recorded).
  virtual void complete(const Job& job, RunEnd end) = 0;
  // Ends the run as failed with `message` before any child ended it (a stop asked for meanwhile
  // still wins); then jobs.json is saved and the queue pumped.
  virtual void fail(std::string_view message) = 0;
  // Ends a conversion whose attempt failed by queueing it again at encoder `level` (a stop asked
  // for meanwhile still wins); then jobs.json is saved and the queue pumped.
  virtual void retry_conversion(std::uint8_t level) = 0;
};

}  // namespace kivo::queue
