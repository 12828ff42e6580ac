#pragma once
// The journal beside jobs.json (jobs.journal). jobs.json is the whole list, written by the saver
// at most once a second; a change that is answered cannot wait for that. So every save appends
// the jobs changed or taken out since the last one to the journal, in one write(2), before the
// change is answered. Once write(2) has returned the kernel holds the bytes: a kill of the program
// at any later moment cannot lose them (no fsync is needed for that; only a crash of the whole
// system could, before the kernel has written them out). Each jobs.json the saver puts in place
// holds the journal's records up to its version; only then does the journal give them up. At
// start the journal is replayed over jobs.json.
//
// A record is one line: "<version> + <job>" for a job as it now stands, or "<version> - <id>" for a
// job taken out (the id as a JSON string). Versions are the job list's (job_list.h): of the
// records of one id the one with the highest version wins, wherever it lies in the file, so a
// replay repeated, or of records that jobs.json already holds, leaves what was answered as it was.
// A last record cut short (a kill in the middle of an append) is ignored and cut off; a file
// that cannot be read, or a bad record with others after it, is kept aside like a state file.
//
// Threads: any. A JobsJournal serialises its appends and its folds with its own lock, which is
// held across the write and never while another is taken.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "queue/job.h"
#include "queue/job_queue.h"

namespace kivo::queue {

// One change of the list: a job as it now stands, or (with no job) the id of a job taken out.
struct JournalRecord {
  std::uint64_t version = 0;
  std::string id;
  std::optional<Job> job;
};

// Appends the records' lines to `out`.
void append_journal_lines(std::string& out, std::span<const JournalRecord> records);

struct JournalText {
  std::vector<JournalRecord> records;  // in file order
  std::uint64_t newest = 0;            // the highest version among them
  std::size_t good_bytes = 0;          // up to the end of the last good record
  bool damaged = false;                // a bad record with good ones after it
};
// Reads journal text; a bad last record (cut short or not) is left out, not counted as damage.
JournalText parse_journal(std::string_view text);

// Applies the records to the list: of each id's records the newest wins; a job that is not in
// the list yet is appended, in the order the jobs were added.
void replay_journal(std::vector<Job>& jobs, std::span<const JournalRecord> records);

// Under the queue lock: the records of every job changed since `since` (a stop that its worker has
// not applied yet applied, as jobs.json is written; `pending`: stops not asked of the worker yet)
// and of every job taken out.
std::vector<JournalRecord> journal_changes(JobQueue& q, std::uint64_t since, std::span<const PendingStop> pending = {});

// Reads the journal at `file` for the start: one that cannot be used is kept aside (nothing
// replayed), a damaged one kept aside after the records before the damage are read, a torn last
// record cut off.
JournalText load_journal(const std::filesystem::path& file);

class JobsJournal {
 public:
  explicit JobsJournal(std::filesystem::path file) : file_(std::move(file)) {}
  ~JobsJournal();
  JobsJournal(const JobsJournal&) = delete;
  JobsJournal& operator=(const JobsJournal&) = delete;

  // Appends the records in one write(2); returns once the kernel has them. On a failure nothing
  // of them stays in the file. When the file at the name is not the journal held any more
  // (replaced, deleted, emptied or written over), a new journal is begun in its place, whole: the
  // records held first, then these.
  std::expected<void, std::string> append(std::span<const JournalRecord> records);
  // jobs.json, in place, holds every change up to `version`: the journal keeps only newer records.
  void fold_through(std::uint64_t version);
  // Whether jobs.json should take the journal in now: it has reached `bytes`, or the last append
  // failed (what it could not take is then on disk nowhere until jobs.json holds it).
  bool wants_fold(std::size_t bytes);

 private:
  // The first open in this run: appends go on after what the file holds.
  std::expected<void, std::string> open_locked();
  // Whether the file held is still the one at the name, as this journal left it.
  bool holds_name_locked() const;
  void close_locked();
  std::expected<void, std::string> append_locked(std::string_view text);
  // Writes a new journal whole in place of whatever is at the name: the records held, then `text`;
  // then holds it.
  std::expected<void, std::string> begin_anew_locked(std::string_view text);
  // Holds the file just written at the name, of `bytes` bytes.
  void adopt_locked(std::size_t bytes);

  const std::filesystem::path file_;
  std::mutex mutex_;
  int fd_ = -1;           // opened at the first append
  bool opened_ = false;   // it was opened in this run: the records it held are in held_
  std::size_t size_ = 0;  // bytes in the file, as this journal wrote them
  bool failed_ = false;   // the last append failed
  // The records in the file that jobs.json does not hold yet (appended, or there when it was
  // first opened), by version, as their lines.
  std::vector<std::pair<std::uint64_t, std::string>> held_;
};

}  // namespace kivo::queue
