#pragma once
// How a run lets go of its job. A run holds its job through the job's running entry until it lets
// go of it in one locked section (settle_run): the stop reason is read, the entry dropped and the
// outcome written together, so a stop command either reaches the run through the stop flag or
// finds the job's final state, never something in between. The pump never gives a job a second
// worker while the first still holds its entry. Any thread (the job's worker).
#include <functional>
#include <optional>
#include <string_view>

#include "queue/download_manager.h"

namespace kivo::queue {

// What settle_run found and did.
struct Settled {
  StopReason reason = StopReason::none;  // the stop applied; none when `otherwise` ran
  std::optional<Job> job;                // the job as changed (for a remove: as taken out); none when not listed
  bool removed_before = false;           // a remove: its command took the job out of the list and told so
};
enum class StopsHonoured { all, remove_only };

// Lets go of a run's job in one locked section: drops the job's running entry, reads its stop
// reason (from `own` when the entry is gone), and applies it to the listed job: paused (a job
// resumed meanwhile stays queued; a conversion loses its progress, as it starts again from the
// beginning), canceled, or taken out of the list (a job its remove took out while the run went on
// is given as the remove left it). Without a stop, or with
// only a pause or cancel when `honoured` is remove_only, `otherwise` changes the job instead and its
// "job" event goes out before the lock is let go.
Settled settle_run(DownloadManager& m, std::string_view id, const StopFlag* own, StopsHonoured honoured,
                   const std::function<void(Job&)>& otherwise);
// What an applied stop still needs outside the lock: the temporary data of a canceled or removed
// job deleted (`worker_job` stands in for a job no longer listed), a paused conversion's
// temporary folder emptied, then "job" or "job-removed" (unless the remove told it already).
void announce_stop(DownloadManager& m, std::string_view id, const Settled& settled, const Job* worker_job);

}  // namespace kivo::queue
