#pragma once
// Where a worker's child program meets the queue: its process id for the stop commands, and what
// happens to the job when the run has ended. Any thread (the job's worker).
//
// A run holds its job through the job's running entry until the run lets go of it in one locked
// section (settle_run): the stop reason is read, the entry dropped and the outcome written
// together, so a stop command either reaches the run through the stop flag or finds the job's
// final state, never something in between. The pump never gives a job a second worker while the
// first still holds its entry.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "queue/download_manager.h"

namespace kivo::queue {

// How a run ended, as the worker saw it.
struct RunEnd {
  bool success = false;                          // the child exited with code 0
  std::optional<std::filesystem::path> result;   // the file or folder it produced, when there is one
  bool multi_connection = false;                 // it downloaded over several connections (aria2c)
  std::optional<std::string> error;              // the last error the child reported
  std::optional<std::string> last_line;          // its most recent other output line
};

// Records the child's process id for the stop commands; kills it at once when a stop came first.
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

// Every file directly in a job's temporary folder except cookies.txt; folders stay.
void clear_temp_dir(const std::filesystem::path& folder);

// What settle_run found and did.
struct Settled {
  StopReason reason = StopReason::none;  // the stop applied; none when `otherwise` ran
  std::optional<Job> job;                // the job as changed (for a remove: as taken out); none when not listed
};
enum class StopsHonoured { all, remove_only };

// Lets go of a run's job in one locked section: drops the job's running entry, reads its stop
// reason (from `own` when the entry is gone), and applies it to the listed job: paused (a job
// resumed meanwhile stays queued), canceled, or taken out of the list. Without a stop, or with
// only a pause or cancel when `honoured` is remove_only, `otherwise` changes the job instead.
Settled settle_run(DownloadManager& m, std::string_view id, const StopFlag* own, StopsHonoured honoured,
                   const std::function<void(Job&)>& otherwise);
// What an applied stop still needs outside the lock: the temporary data of a canceled or removed
// job deleted (`worker_job` stands in for a job no longer listed), then "job" or "job-removed".
void announce_stop(DownloadManager& m, std::string_view id, const Settled& settled, const Job* worker_job);

}  // namespace kivo::queue
