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

#include "clock/clock.h"
#include "fs/known_file.h"
#include "json/value.h"
#include "platform/shell.h"
#include "programs/tool_paths.h"
#include "queue/job.h"
#include "queue/job_ids.h"
#include "queue/job_queue.h"
#include "queue/job_saver.h"
#include "queue/jobs_file.h"
#include "queue/jobs_journal.h"
#include "queue/list_bytes.h"
#include "queue/list_change.h"
#include "settings/settings_store.h"

namespace kivo::queue {

// One analysis under way: the callers that wait for the same link share its outcome.
struct AnalysisSlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::expected<json::Value, std::string>> outcome;  // filled once
};

class DownloadManager : public std::enable_shared_from_this<DownloadManager> {
 public:
  // `replayed_through`: the newest version of the journal replayed into `jobs` (0: none), which the
  // list's own versions then pass, and which the first save folds into jobs.json; `journal_left`:
  // the journal's bytes as the start left them (FoundJournal). `wall_clock` dates new ids, which
  // come after every id of `jobs` and of `ids_in_use`.
  DownloadManager(std::shared_ptr<platform::Shell> shell, programs::Folders folders, settings::Settings settings,
                  std::filesystem::path settings_path, std::vector<Job> jobs, std::uint64_t replayed_through = 0,
                  std::string journal_left = {}, JobIds::WallClock wall_clock = clock::now_ms,
                  const std::vector<std::string>& ids_in_use = {});
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // Where events, notifications, the taskbar and the window go; none in benchmarks.
  const std::shared_ptr<platform::Shell>& shell() const { return shell_; }
  const programs::Folders& folders() const { return folders_; }
  settings::SettingsStore& settings() { return settings_; }
  // Runs `check` on the beat that keeps the list's files, after them and the checks added before:
  // one beat, and one wake-up a beat, for every state file the program keeps (job_saver.h). Any
  // thread but the beat's own.
  void add_beat_check(std::function<void()> check) { saver_.add_beat_check(std::move(check)); }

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
  friend std::expected<void, std::string> change_jobs(DownloadManager& m,
                                                      const std::function<void(ListChange&)>& change);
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

  JobIds ids_;

  // Saves one after the other, so that one that returns has every earlier change in the journal;
  // held from a command's change until it is written or undone, so the saver never notes a change
  // that may yet be undone. Taken before the queue lock, never while it is held.
  std::mutex journal_order_;
  std::uint64_t journaled_ = 0;  // changes up to this version are in the journal; under journal_order_
  JobsJournal journal_;
  ListBytes list_bytes_;  // jobs.json's size for the list as the journal has it; under journal_order_

  // The saver's write (only ever on its thread): jobs.json is rewritten, and the journal folded
  // into it, when `force`, a flush or a replayed journal asks for it, when there is no jobs.json or
  // it is not the file written last (see jobs_file_known), when an append to the journal failed,
  // or once the journal has grown to a quarter of jobs.json (replaying it at the next start then
  // costs little against reading jobs.json). Otherwise nothing: the journal holds the changes.
  void write_jobs_file(bool force = false);
  // The saver's beat: the journal still at its name, and jobs.json the file written last (a
  // jobs.json put back from an older copy would lose what the journal gave up to the newer one).
  void check_list_files();
  // Whether the file at jobs.json's name is the one the saver knows: what it wrote last (or what
  // the start found, when it holds the list as loaded), or nothing, while nothing was found at the
  // start and nothing has been written since. Known by its bytes as the journal is (KnownFile).
  bool jobs_file_known();

  // jobs.json as last written, and its size (none while no jobs.json is known); the saver's alone.
  JobsFileText jobs_file_;
  std::optional<std::size_t> jobs_file_bytes_;
  bool jobs_file_none_ = false;  // the start found no jobs.json, and none was written since
  bool jobs_file_text_gone_ = false;  // a write since the last one in place failed (see write_jobs_file)
  // The beat's last write of jobs.json, when it was refused (see check_list_files).
  fs::RefusedWrite jobs_file_refused_;
  fs::KnownFile jobs_file_known_;
  // The next save writes jobs.json, however little the journal holds (a flush, a replayed journal).
  std::atomic<bool> fold_wanted_{false};
  // The list and its text are in place: the saver's beat may look at them.
  std::atomic<bool> primed_{false};
  // Writes jobs.json, and on its beat sees that the journal is still at its name; last, so that it
  // ends (writing what is pending) while the rest still exists.
  JobSaver saver_;
};

// Loads jobs.json (active jobs come back paused), removes stale analysis files, builds the manager.
// `wall_clock` dates new ids (see job_ids.h).
std::shared_ptr<DownloadManager> new_download_manager(std::shared_ptr<platform::Shell> shell,
                                                      std::filesystem::path tools_dir,
                                                      std::filesystem::path data_dir, settings::Settings settings,
                                                      std::filesystem::path settings_path,
                                                      JobIds::WallClock wall_clock = clock::now_ms);

// Reads the jobs.json text; one bad job fails the whole list.
std::expected<std::vector<Job>, std::string> parse_jobs_json(std::string_view text);

// A command's change of the list, made, written and announced in one place (see list_change.h):
// `change` runs under the queue lock; every job it changed, added or took out, and every other
// change since the last save, goes to the journal beside jobs.json before this returns, so a
// change that is answered after it survives a kill. Only then are its stops asked of the workers,
// its effects done and its jobs announced. When the journal cannot take it the list is put back
// as it was, nothing is done or announced, and the error says why: the answer and the list agree.
// A change that adds jobs is refused the same way when it would take the list past what jobs.json
// may hold (kJobsListLimit); every other change, one that shrinks the list above all, is taken
// whatever the list's size. While it is written no job starts and the saver notes nothing. The
// saver then writes jobs.json on its own thread, from the newest state, once the journal is worth
// folding into it (see write_jobs_file), so that a change of one job costs its record, not the
// whole list. A stop is saved at once, before its worker applies it: a removed job is left out, a
// paused or canceled one saved as its stop will leave it.
std::expected<void, std::string> change_jobs(DownloadManager& m, const std::function<void(ListChange&)>& change);
// The job list changed on its own (a worker, the scheduler, the exit): every change since the last
// save goes to the journal as above. Such a change stands whether or not it could be written; when
// it could not, the next save writes it, and the error says why.
std::expected<void, std::string> save_jobs(DownloadManager& m);
// Writes jobs.json now, with every change so far, and returns once it is on disk (the program's
// exit); the journal is emptied.
void flush_jobs(DownloadManager& m);
std::vector<Job> jobs_snapshot(DownloadManager& m);
std::optional<Job> get_job(DownloadManager& m, std::string_view id);
// Finds the job by id under the queue lock, applies `change` to it and gives a copy of the
// result; nothing when no job has that id. The one way a single job is changed.
template <class Change>
std::optional<Job> update_job(DownloadManager& m, std::string_view id, Change&& change) {
  return m.with_jobs([&](JobQueue& q) -> std::optional<Job> {
    const std::size_t at = q.jobs.find(id);
    if (at == q.jobs.size()) return std::nullopt;
    Job& j = q.jobs.edit(at);
    change(j);
    return j;
  });
}
// Takes the job out of the list under the queue lock; nothing when no job has that id.
std::optional<Job> take_job(DownloadManager& m, std::string_view id);

// Unix milliseconds in lower-case hex, then the manager's counter in three hex digits; never an
// id in use (see job_ids.h).
std::string new_job_id(DownloadManager& m);

settings::Settings settings_snapshot(DownloadManager& m);

// Keeps a cookie text under a new reference ("c" + an id); the store holds at most 51 texts.
std::string store_cookies(DownloadManager& m, std::string cookie_text);
std::optional<std::string> lookup_cookies(DownloadManager& m, const std::optional<std::string>& ref);

// The engine executable is present in the tools folder.
bool engine_installed(DownloadManager& m);

}  // namespace kivo::queue
