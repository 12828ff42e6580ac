#include "queue/download_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>

#include "fs/private_folder.h"
#include "fs/state_file.h"
#include "json/parse.h"
#include "programs/runner.h"
#include "programs/tool_paths.h"
#include "queue/events.h"
#include "queue/pump.h"

namespace kivo::queue {
namespace {

constexpr std::int64_t kAnalysisMaxAgeNs = 86'400LL * 1'000'000'000LL;
constexpr std::size_t kCookieStoreLimit = 50;

// Analysis files older than a day, or dated in the future, are removed; folders stay. Gives the
// names of the files kept without their extension: the ids that name them stay in use.
std::vector<std::string> remove_stale_analysis_files(const std::filesystem::path& info_dir) {
  std::vector<std::string> kept;
  std::error_code ec;
  std::filesystem::directory_iterator it(info_dir, ec);
  if (ec) return kept;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    if (mtime_ns > now_ns || now_ns - mtime_ns > kAnalysisMaxAgeNs) ::unlink(it->path().c_str());
    else kept.push_back(it->path().stem().string());
  }
  return kept;
}

std::vector<Job> load_jobs(const std::filesystem::path& file) {
  auto bytes = fs::read_state_file(file, fs::kJobsFileLimit);
  if (!bytes) {
    if (bytes.error() == fs::ReadFault::unusable) fs::keep_aside_as_bad(file);
    return {};
  }
  auto jobs = parse_jobs_json(*bytes);
  if (!jobs) {
    fs::keep_aside_as_bad(file);
    return {};
  }
  return std::move(*jobs);
}

// As a quit leaves them (apply_stop), whatever ended the program: a job that was saving shows its
// whole part, a conversion starts again from the beginning.
void pause_active(std::vector<Job>& jobs) {
  for (Job& j : jobs) {
    if (!is_active(j.status)) continue;
    j.status = JobStatus::paused;
    apply_stop(j, StopReason::pause);
  }
}

// Below this the journal is never worth folding: a start replays it in well under a millisecond.
constexpr std::size_t kJournalFoldFloor = 64 * 1024;

// How soon a journal or a jobs.json replaced under the program is written anew without a change.
constexpr std::chrono::seconds kListFilesCheckEvery{1};

std::optional<std::size_t> regular_file_size(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::size_t>(st.st_size);
}

bool nothing_at(const std::filesystem::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

std::expected<std::vector<Job>, std::string> parse_jobs_json(std::string_view text) {
  // A saved job takes some 600 bytes and rarely less than 300.
  return json::read_record_list_text<Job>(text, text.size() / 300);
}

DownloadManager::DownloadManager(std::shared_ptr<platform::Shell> shell, programs::Folders folders,
                                 settings::Settings settings, std::filesystem::path settings_path,
                                 std::vector<Job> jobs, std::uint64_t replayed_through, std::string journal_left,
                                 JobIds::WallClock wall_clock, const std::vector<std::string>& ids_in_use)
    : shell_(std::move(shell)),
      folders_(std::move(folders)),
      settings_(std::move(settings), std::move(settings_path)),
      ids_(std::move(wall_clock)),
      journal_(folders_.data / "jobs.journal", std::move(journal_left)),
      jobs_file_bytes_(regular_file_size(folders_.data / "jobs.json")),
      jobs_file_none_(nothing_at(folders_.data / "jobs.json")),
      saver_([this] { write_jobs_file(); }, std::chrono::seconds(1), clock::steady_tick_clock(),
             SaverBeat{kListFilesCheckEvery, [this] { check_list_files(); }}) {
  for (const Job& j : jobs) ids_.pass(j.id);
  for (const std::string& id : ids_in_use) ids_.pass(id);
  queue_.jobs.skip_versions_to(replayed_through);
  queue_.jobs.replace_all(std::move(jobs));
  journaled_ = queue_.jobs.last_version();
  // No other thread knows the list yet, and the saver touches its text only for a save.
  jobs_file_.prime(queue_.jobs);
  list_bytes_.prime(queue_.jobs, jobs_file_.primed_sizes());
  primed_.store(true, std::memory_order_release);
  if (replayed_through) {  // jobs.json takes in what the journal held
    fold_wanted_ = true;
    saver_.mark_changed();
  }
}

void DownloadManager::write_jobs_file(bool force) {
  const bool wanted = fold_wanted_.exchange(false) || force;
  if (!wanted && jobs_file_bytes_ && jobs_file_known() &&
      !journal_.wants_fold(std::max(kJournalFoldFloor, *jobs_file_bytes_ / 4)))
    return;
  {
    // Never a change that may yet be undone: those are made and written under journal_order_.
    std::lock_guard order(journal_order_);
    with_jobs([&](const JobQueue& q) { jobs_file_.take(q); });
  }
  const auto text = jobs_file_.build();
  std::size_t bytes = 0;
  for (std::string_view piece : text) bytes += piece.size();
  // Until this text is in place, the file written before is known by its stat alone (its text is
  // gone); with the journal it still holds the list, and is written again when the journal has
  // grown, or when it is not that file any more.
  jobs_file_text_gone_ = true;
  // Never a file the next start could not read: the journal keeps the changes meanwhile.
  if (bytes > fs::kJobsFileLimit) return;
  (void)fs::make_private_folder(folders_.data);
  const auto file = folders_.data / "jobs.json";
  if (!fs::write_replacing(file, text)) return;
  jobs_file_bytes_ = bytes;
  jobs_file_none_ = false;
  jobs_file_text_gone_ = false;
  jobs_file_refused_.clear();
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) jobs_file_known_.wrote(st);
  else jobs_file_known_.doubt();
  journal_.fold_through(jobs_file_.written_through());
}

bool DownloadManager::jobs_file_known() {
  const auto file = folders_.data / "jobs.json";
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT && jobs_file_none_;
  if (!jobs_file_bytes_ || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != *jobs_file_bytes_)
    return false;
  if (jobs_file_known_.trusted(st)) return true;
  if (jobs_file_text_gone_) return false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool same =
      jobs_file_known_.confirm(fd, st, [&](int f, off_t from) { return fs::holds_exactly(f, jobs_file_.text(), from); });
  ::close(fd);
  return same;
}

void DownloadManager::check_list_files() {
  if (!primed_.load(std::memory_order_acquire)) return;
  journal_.check_name();
  if (jobs_file_known()) return;
  // A write refused (a folder at the name, a data folder that cannot be written, a full disk) is
  // tried again at the next change, and here once the name shows something else or on the slow
  // beat of a refused write (a disk that has space again shows nothing new): not the whole list
  // built and refused at every beat. The journal keeps every change meanwhile, but only jobs.json
  // holds the jobs it was folded into.
  const auto file = folders_.data / "jobs.json";
  if (jobs_file_refused_.waits(file)) return;
  write_jobs_file(true);
  if (jobs_file_text_gone_) jobs_file_refused_.refused(file);
}

std::shared_ptr<DownloadManager> new_download_manager(std::shared_ptr<platform::Shell> shell,
                                                      std::filesystem::path tools_dir,
                                                      std::filesystem::path data_dir, settings::Settings settings,
                                                      std::filesystem::path settings_path,
                                                      JobIds::WallClock wall_clock) {
  auto jobs = load_jobs(data_dir / "jobs.json");
  FoundJournal journal = load_journal(data_dir / "jobs.journal");
  replay_journal(jobs, journal.text.records);
  pause_active(jobs);
  const auto analyses = remove_stale_analysis_files(data_dir / "info");
  const std::uint64_t replayed = journal.text.records.empty() ? 0 : std::max<std::uint64_t>(journal.text.newest, 1);
  const bool damaged = journal.text.damaged;
  journal.text = {};
  auto m = std::make_shared<DownloadManager>(std::move(shell), programs::Folders{std::move(tools_dir), std::move(data_dir)},
                                             std::move(settings), std::move(settings_path), std::move(jobs), replayed,
                                             std::move(journal.left), std::move(wall_clock), analyses);
  // A damaged journal went aside: what it held counts on disk again only once jobs.json holds it.
  if (damaged) flush_jobs(*m);
  return m;
}

std::expected<void, std::string> change_jobs(DownloadManager& m, const std::function<void(ListChange&)>& make) {
  std::expected<void, std::string> saved;
  std::optional<ListChange> change;
  std::vector<std::uint32_t> to_kill;
  bool pump = false;
  {
    std::lock_guard order(m.journal_order_);
    const std::uint64_t journaled = m.journaled_;
    std::vector<JournalRecord> records;
    m.with_jobs([&](JobQueue& q) {
      change.emplace(q);
      if (make) make(*change);
      change->finish();
      records = journal_changes(q, journaled, change->stops());
      m.journaled_ = q.jobs.last_version();
      q.writing = !change->empty();
    });
    const std::size_t bytes = m.list_bytes_.take(records);
    if (change->adds() && bytes > kJobsListLimit) {
      saved = std::unexpected(fmt::format("Could not save the download list: it would grow past its limit of {} MiB; "
                                          "remove or clear some downloads first",
                                          kJobsListLimit >> 20));
    } else {
      saved = m.journal_.append(records);
    }
    if (!saved) m.list_bytes_.undo();
    // A save of what changed on its own that went through has nothing more to do under the lock.
    const bool settle = !saved || !change->empty() || !change->stops().empty();
    if (settle) {
      m.with_jobs([&](JobQueue& q) {
        if (saved) {
          to_kill = change->ask_stops(q);
        } else {
          // Written again by the next save, except what the undo takes back.
          m.journaled_ = journaled;
          std::vector<std::string> removals;
          for (JournalRecord& r : records)
            if (!r.job) removals.push_back(std::move(r.id));
          change->undo(q, std::move(removals));
        }
        q.writing = false;
        pump = std::exchange(q.pump_missed, false);
      });
    }
  }
  m.saver_.mark_changed();
  if (saved) {
    programs::kill_trees(to_kill);
    change->announce([&](const Job& j) { emit_job(m, j); }, [&](std::string_view id) { emit_job_removed(m, id); });
  }
  if (pump) pump_queue(m);
  return saved;
}

std::expected<void, std::string> save_jobs(DownloadManager& m) { return change_jobs(m, nullptr); }

void flush_jobs(DownloadManager& m) {
  m.fold_wanted_ = true;
  m.saver_.mark_changed();
  m.saver_.flush();
}

std::vector<Job> jobs_snapshot(DownloadManager& m) {
  return m.with_jobs([](const JobQueue& q) { return q.jobs.all(); });
}

std::optional<Job> get_job(DownloadManager& m, std::string_view id) {
  return m.with_jobs([&](const JobQueue& q) -> std::optional<Job> {
    const std::size_t at = q.jobs.find(id);
    if (at == q.jobs.size()) return std::nullopt;
    return q.jobs[at];
  });
}

std::optional<Job> take_job(DownloadManager& m, std::string_view id) {
  return m.with_jobs([&](JobQueue& q) -> std::optional<Job> {
    const std::size_t at = q.jobs.find(id);
    if (at == q.jobs.size()) return std::nullopt;
    return q.jobs.take(at);
  });
}

std::string new_job_id(DownloadManager& m) { return m.ids_.next(); }

settings::Settings settings_snapshot(DownloadManager& m) { return m.settings().snapshot(); }

std::string store_cookies(DownloadManager& m, std::string cookie_text) {
  std::string ref = "c" + new_job_id(m);
  std::lock_guard lock(m.cookie_mutex_);
  if (m.cookie_refs_.size() > kCookieStoreLimit) m.cookie_refs_.clear();
  m.cookie_refs_[ref] = std::move(cookie_text);
  return ref;
}

std::optional<std::string> lookup_cookies(DownloadManager& m, const std::optional<std::string>& ref) {
  if (!ref) return std::nullopt;
  std::lock_guard lock(m.cookie_mutex_);
  auto it = m.cookie_refs_.find(*ref);
  if (it == m.cookie_refs_.end()) return std::nullopt;
  return it->second;
}

bool engine_installed(DownloadManager& m) { return programs::engine_installed(m.folders().tools); }

}  // namespace kivo::queue
