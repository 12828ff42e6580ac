#pragma once
// How a job's worker reports its outcome: the result moved into place, a failure, or a retry.
// Each changes the job under the queue lock and emits "job"; none pumps, and only finish_job
// saves (the job's "Saving…" before its save begins); the worker saves and pumps once
// afterwards. An unknown id changes nothing. Any thread.
//
// Each also lets go of the job's running entry (see settle_run in queue/settle.h): a pause,
// cancel or remove asked for while the worker was still at work is applied instead of the
// outcome, except that once the result of finish_job is in place only a remove still counts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "queue/download_manager.h"

namespace kivo::queue {

// Moves `result` (a file or folder in the job's temporary folder) into the job's folder (its
// category and playlist folders included) under a free name, never replacing an entry (see
// result_move.h), deletes its temporary data (cookie file included), and only then marks the job
// done. What an earlier save of the job left when it was cut short is taken back first (see
// queue/save_trail.h).
void finish_job(DownloadManager& m, const Job& job, const std::filesystem::path& result);
// Marks the job failed with `message` (leading "ERROR: " prefixes removed) and deletes its
// cookie file; the rest of its temporary folder stays.
void fail_job(DownloadManager& m, std::string_view id, std::string_view message);
// Queues the job again on one connection; its temporary folder stays as it is, so the next run
// goes on from the part where it can.
void retry_single_connection(DownloadManager& m, std::string_view id);
// Queues a conversion again at the next, simpler encoder level.
void retry_conversion(DownloadManager& m, std::string_view id, std::uint8_t level);
// Records the analysis file the worker wrote itself; the job's copy, or nothing.
std::optional<Job> set_info_file(DownloadManager& m, std::string_view id, std::string path);
// A desktop notification unless the main window has the focus.
void notify_if_unfocused(DownloadManager& m, std::string_view title, std::string_view body);

// The category folder for a result: "Torrents" for a folder, else by extension, else by kind.
std::string category_folder(const std::filesystem::path& result, bool is_folder, std::string_view kind);
// The folder a result of `category` (see category_folder) is saved in: the job's folder, with the
// category folder when the job sorts into them and its playlist's folder.
std::filesystem::path save_folder(const Job& job, std::string_view category);
// The longest name category_folder gives.
std::string_view longest_category_folder();
// The first of <name>, <stem> (1)<ext>, ... (9999) that does not exist in `folder`; a stem is
// shortened (between two characters) where the numbered name would pass the length limit.

}  // namespace kivo::queue
