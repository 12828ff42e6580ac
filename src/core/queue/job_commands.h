#pragma once
// What the user asks of one job or of all of them, and what the program needs when it quits.
// An unknown id changes nothing. A job with a worker is changed here only by a resume or a pause
// while its pause settles, and by a remove, which takes it out of the list at once; otherwise its
// stop flag is set and its child killed, and the worker records the outcome; jobs.json's journal
// already holds it. A cancel or a remove once answered stays as asked: no later pause, resume or
// quit undoes it while the worker settles it.
// Each command is one change (change_jobs): it returns once the change is saved, and only then
// are files deleted, stops asked and jobs announced; or it returns the error that kept it from
// being saved, and the list is as it was before the command. Any thread.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "queue/download_manager.h"

namespace kivo::queue {

// What a command gives: nothing, or why its change could not be saved.
using Saved = std::expected<void, std::string>;

Saved pause_job(DownloadManager& m, std::string_view id);
// A paused, failed, canceled or scheduled job waits again for its turn; so does one whose pause
// is still settling (its worker starts again once the last one has ended). The last of a pause and
// a resume wins.
Saved resume_job(DownloadManager& m, std::string_view id);
Saved cancel_job(DownloadManager& m, std::string_view id);
Saved remove_job(DownloadManager& m, std::string_view id, bool delete_file);
// Drops done and canceled jobs from the list (their files stay).
Saved clear_finished_jobs(DownloadManager& m);
Saved resume_all_jobs(DownloadManager& m);
Saved pause_all_jobs(DownloadManager& m);
// Pauses every running job (one whose cancel settles ends canceled) and kills its child, letting a
// program that saves its work on the way out (aria2c) do so first: waits for that, a few seconds
// at most (programs::kill_trees_and_wait). Writes jobs.json before it returns. Emits nothing,
// pumps nothing, and from then on the pump starts no job. For the program's exit.
void stop_all(DownloadManager& m);
// The same stop before an update is installed, except that the queue is only held: when the
// install fails, release_queue lets downloads start again.
void hold_queue(DownloadManager& m);
// Ends the hold, queues the listed jobs again and starts what may start.
void release_queue(DownloadManager& m, const std::vector<std::string>& resume_ids);
// Ids of the queued, running and processing jobs, in list order, but those whose cancel settles.
std::vector<std::string> active_job_ids(DownloadManager& m);
bool has_active_jobs(DownloadManager& m);

}  // namespace kivo::queue
