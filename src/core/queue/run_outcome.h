#pragma once
// Where a worker's child program meets the queue: its process id for the stop commands, and what
// happens to the job when the child has ended. Any thread (the job's worker).
#include <cstdint>
#include <filesystem>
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

// After the child ended: applies a pause, cancel or remove request, or else finishes the job,
// retries it on one connection, or fails it; then saves jobs.json and pumps the queue.
void complete_run(DownloadManager& m, const Job& job, const StopFlag& stop, RunEnd end);

// Every file directly in a job's temporary folder except cookies.txt; folders stay.
void clear_temp_dir(const std::filesystem::path& folder);

}  // namespace kivo::queue
