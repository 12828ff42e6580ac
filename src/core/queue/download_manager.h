#pragma once
// The download queue's shared state: the job list with its running entries, the settings store,
// the cookie store, the folders and jobs.json. One per process, shared by reference count.
//
// Locks: the queue lock (with_jobs), the settings store's and the cookie store's each guard one
// read or one update. No operation holds two at once (the settings copy is taken before the queue
// lock) and none is held across a file write, an emit, a thread start or a process start or kill.
// Any thread unless said otherwise.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "platform/shell.h"
#include "programs/tool_paths.h"
#include "queue/job.h"
#include "queue/job_saver.h"
#include "settings/settings_store.h"

namespace kivo::queue {

enum class StopReason : std::uint8_t { none = 0, pause = 1, cancel = 2, remove = 3 };
using StopFlag = std::shared_ptr<std::atomic<StopReason>>;

// A job whose worker has been started and has not yet finished with its child program.
struct RunningEntry {
  StopFlag stop = std::make_shared<std::atomic<StopReason>>(StopReason::none);
  // The run's children so far (a conversion runs several at once); a stop kills each. One that
  // has already ended is left alone (see programs::kill_tree).
  std::vector<std::uint32_t> children;
};

// One analysis under way: the callers that wait for the same link share its outcome.
struct AnalysisSlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::expected<json::Value, std::string>> outcome;  // filled once
};

class DownloadManager;
// Runs one started job to its end on a thread of its own (see run_outcome.h for the download
// worker's side of it).
using WorkerStart = std::function<void(std::shared_ptr<DownloadManager>, Job, StopFlag)>;

// Everything the queue lock guards.
struct JobQueue {
  std::vector<Job> jobs;                        // in the order added
  std::map<std::string, RunningEntry> running;  // job id -> entry
  WorkerStart start_worker;                     // what the pump starts for a job; none: nothing starts
  std::function<void()> show_window;            // brings the window forward at "all-done"; none: the shell's
  bool busy = false;                            // a busy period is under way (see pump_queue)
  bool stopped = false;                         // stop_all ran: the pump starts nothing more
  bool held = false;                            // an update is being installed: nothing starts until released
};

// What a pause or cancel that a running job's worker has not yet applied leaves of the job (a job
// resumed meanwhile stays queued); nothing for none or remove.
void apply_stop(Job& j, StopReason reason);

class DownloadManager : public std::enable_shared_from_this<DownloadManager> {
 public:
  DownloadManager(std::shared_ptr<platform::Shell> shell, programs::Folders folders, settings::Settings settings,
                  std::filesystem::path settings_path, std::vector<Job> jobs);
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // Where events, notifications, the taskbar and the window go; none in benchmarks.
  const std::shared_ptr<platform::Shell>& shell() const { return shell_; }
  const programs::Folders& folders() const { return folders_; }
  settings::SettingsStore& settings() { return settings_; }

  // Runs `look` on the queue under the queue lock and gives what it gives. `look` only reads or
  // changes the queue: no emit, file write, thread or process start or kill, and no other lock.
  template <class Look>
  decltype(auto) with_jobs(Look&& look) {
    std::lock_guard lock(queue_mutex_);
    return std::forward<Look>(look)(queue_);
  }

  // Link analysis: finished results by key (with the instant stored) and analyses under way;
  // each map behind its own lock (see workers/analysis.h).
  std::mutex analysis_results_mutex;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, json::Value>> analysis_results;
  std::mutex analysis_in_flight_mutex;
  std::map<std::string, std::shared_ptr<AnalysisSlot>> analysis_in_flight;

 private:
  friend void save_jobs(DownloadManager& m);
  friend void flush_jobs(DownloadManager& m);
  friend std::string new_job_id(DownloadManager& m);
  friend std::string store_cookies(DownloadManager& m, std::string cookie_text);
  friend std::optional<std::string> lookup_cookies(DownloadManager& m, const std::optional<std::string>& ref);

  const std::shared_ptr<platform::Shell> shell_;
  const programs::Folders folders_;
  settings::SettingsStore settings_;

  std::mutex queue_mutex_;
  JobQueue queue_;

  std::mutex cookie_mutex_;
  std::map<std::string, std::string> cookie_refs_;

  std::atomic<std::uint64_t> id_counter_{0};

  // Writes jobs.json; last, so that it ends (writing what is pending) while the rest still exists.
  JobSaver saver_;
};

// Loads jobs.json (active jobs come back paused), removes stale analysis files, builds the manager.
std::shared_ptr<DownloadManager> new_download_manager(std::shared_ptr<platform::Shell> shell,
                                                      std::filesystem::path tools_dir,
                                                      std::filesystem::path data_dir, settings::Settings settings,
                                                      std::filesystem::path settings_path);

// The jobs.json text for a list of jobs: a compact array of Job objects.
std::string jobs_json(const std::vector<Job>& jobs);
// Reads the jobs.json text; one bad job fails the whole list.
std::expected<std::vector<Job>, std::string> parse_jobs_json(std::string_view text);

// The job list changed: the manager's saver writes jobs.json soon (within about a second) on its
// own thread, from the newest state; errors are dropped. Never waits for the write. What a command
// asked of a running job is saved at once, before its worker applies it: a removed job is left
// out, a paused or canceled one saved as its stop will leave it.
void save_jobs(DownloadManager& m);
// Writes a pending change now and returns once it is on disk (the program's exit).
void flush_jobs(DownloadManager& m);
std::vector<Job> jobs_snapshot(DownloadManager& m);
std::optional<Job> get_job(DownloadManager& m, std::string_view id);
// Finds the job by id under the queue lock, applies `change` to it and gives a copy of the
// result; nothing when no job has that id. The one way a single job is changed.
template <class Change>
std::optional<Job> update_job(DownloadManager& m, std::string_view id, Change&& change) {
  return m.with_jobs([&](JobQueue& q) -> std::optional<Job> {
    for (Job& j : q.jobs)
      if (j.id == id) {
        change(j);
        return j;
      }
    return std::nullopt;
  });
}
// Takes the job out of the list under the queue lock; nothing when no job has that id.
std::optional<Job> take_job(DownloadManager& m, std::string_view id);

// Unix milliseconds in lower-case hex, then the manager's counter in three hex digits.
std::string new_job_id(DownloadManager& m);

settings::Settings settings_snapshot(DownloadManager& m);

// Keeps a cookie text under a new reference ("c" + an id); the store holds at most 51 texts.
std::string store_cookies(DownloadManager& m, std::string cookie_text);
std::optional<std::string> lookup_cookies(DownloadManager& m, const std::optional<std::string>& ref);

// The engine executable is present in the tools folder.
bool engine_installed(DownloadManager& m);

}  // namespace kivo::queue
