#pragma once
// The download queue's shared state: the settings copy, the job list with its running map, the
// cookie store and the id counter; jobs.json. One per process, shared by reference count.
//
// Locks: settings, queue and cookies each guard one read or one update. No operation holds two
// at once (the settings copy is taken before the queue lock) and none is held across a file
// write, an emit, a thread start or a process start or kill. Any thread unless said otherwise.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <expected>
#include <string_view>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "json/value.h"
#include "platform/shell.h"
#include "queue/job.h"

namespace kivo::queue {

enum class StopReason : std::uint8_t { none = 0, pause = 1, cancel = 2, remove = 3 };

// A job whose worker has been started and has not yet finished with its child program.
struct RunningEntry {
  std::shared_ptr<std::atomic<StopReason>> stop = std::make_shared<std::atomic<StopReason>>(StopReason::none);
  std::uint32_t pid = 0;  // the worker's current child; 0 until started
};

// One analysis under way: the callers that wait for the same link share its outcome.
struct AnalysisSlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::expected<json::Value, std::string>> outcome;  // filled once
};

struct DownloadManager;
using StopFlag = std::shared_ptr<std::atomic<StopReason>>;
// Runs one started job to its end on a thread of its own (the download worker).
using WorkerStart = std::function<void(std::shared_ptr<DownloadManager>, Job, StopFlag)>;

struct JobQueue {
  std::vector<Job> jobs;                       // in the order added
  std::map<std::string, RunningEntry> running;  // job id -> entry
};

struct DownloadManager : std::enable_shared_from_this<DownloadManager> {
  std::shared_ptr<platform::Shell> shell;
  std::filesystem::path tools_dir;
  std::filesystem::path data_dir;
  std::filesystem::path settings_path;

  std::mutex settings_mutex;
  app::Settings settings;  // always sanitised

  std::mutex queue_mutex;
  JobQueue queue;

  std::mutex cookie_mutex;
  std::map<std::string, std::string> cookie_refs;

  // Link analysis: finished results by key (with the instant stored) and analyses under way.
  std::mutex analysis_results_mutex;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, json::Value>> analysis_results;
  std::mutex analysis_in_flight_mutex;
  std::map<std::string, std::shared_ptr<AnalysisSlot>> analysis_in_flight;

  // What the pump starts for each job; setup sets the download worker, tests a fake.
  WorkerStart start_worker;

  std::atomic<std::uint64_t> id_counter{0};
  std::atomic<bool> busy{false};
  // Set by stop_all: the program is about to exit or restart, so the pump starts nothing more.
  std::atomic<bool> stopped{false};
  // Set while an update is being installed: the pump starts nothing until it is released.
  std::atomic<bool> held{false};

  // Snapshots for jobs.json are numbered under the queue lock; one write at a time, and never
  // one of an older snapshot after a newer one.
  std::uint64_t snapshot_generation = 0;  // under queue_mutex
  std::mutex save_mutex;
  std::uint64_t saved_generation = 0;  // under save_mutex
};

// Loads jobs.json (active jobs come back paused), removes stale analysis files, builds the manager.
std::shared_ptr<DownloadManager> new_download_manager(std::shared_ptr<platform::Shell> shell,
                                                      std::filesystem::path tools_dir,
                                                      std::filesystem::path data_dir, app::Settings settings,
                                                      std::filesystem::path settings_path);

// The jobs.json text for a list of jobs: a compact array of Job objects.
std::string jobs_json(const std::vector<Job>& jobs);
// Reads the jobs.json text; one bad job fails the whole list.
std::expected<std::vector<Job>, std::string> parse_jobs_json(std::string_view text);

// Writes jobs.json from a snapshot; errors are dropped. Saves never interleave.
void save_jobs(DownloadManager& m);
std::vector<Job> jobs_snapshot(DownloadManager& m);
std::optional<Job> get_job(DownloadManager& m, std::string_view id);
// Finds the job by id under the queue lock, applies `change` to it and gives a copy of the
// result; nothing when no job has that id. The one way a single job is changed.
template <class Change>
std::optional<Job> update_job(DownloadManager& m, std::string_view id, Change&& change) {
  std::lock_guard lock(m.queue_mutex);
  for (Job& j : m.queue.jobs)
    if (j.id == id) {
      change(j);
      return j;
    }
  return std::nullopt;
}
// Takes the job out of the list under the queue lock; nothing when no job has that id.
std::optional<Job> take_job(DownloadManager& m, std::string_view id);

// Unix milliseconds in lower-case hex, then the per-process counter in three hex digits.
std::string new_job_id(DownloadManager& m);

app::Settings settings_snapshot(DownloadManager& m);
// Sanitises, keeps the folder in use when the new one is blank, saves, replaces the live copy,
// pumps the queue, and returns the stored record.
app::Settings apply_settings(DownloadManager& m, app::Settings s);

// Keeps a cookie text under a new reference ("c" + an id); the store holds at most 51 texts.
std::string store_cookies(DownloadManager& m, std::string cookie_text);
std::optional<std::string> lookup_cookies(DownloadManager& m, const std::optional<std::string>& ref);

// The engine executable is present in the tools folder.
bool engine_installed(DownloadManager& m);

}  // namespace kivo::queue
