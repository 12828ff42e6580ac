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
// Threads: any. A JobsJournal serialises its appends, folds and checks with its own lock, which is
// held across the write and never while another is taken.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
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

#include "fs/known_file.h"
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

// What a start found at the journal's name: the records it replays, and the bytes it left there
// (none when the file was kept aside).
struct FoundJournal {
  JournalText text;
  std::string left;
};
// Reads the journal at `file` for the start: one that cannot be used is kept aside (nothing
// replayed), a damaged one kept aside after the records before the damage are read, a torn last
// record left out (the file is not cut in place: the run's first check begins it anew without it).
FoundJournal load_journal(const std::filesystem::path& file);

// The journal of one run. It knows its file by what it holds (KnownFile): from the start on
// (the text the start left there), every check compares the file at the name with the bytes this
// journal wrote, so that a file put there, written over in place (even at the same size), put back
// from an older copy, emptied, deleted, or anything that is not a regular file is never taken for
// it. Nor is a file with another name linked to it (a copy of the data folder made of hard links,
// a backup that links what did not change): writing into it would change the copy too. Such a file
// is never written into: a new journal is begun in its place, whole (write to a temporary, then
// rename, which replaces a link or a FIFO itself and leaves a link's target alone); a fold replaces
// the file the same way rather than cutting it short in place. A folder at the name cannot be
// replaced so: the change is refused. So is a change when the data folder may not be written (the
// user made it read-only), even where the journal itself could still be appended to. Nor is a file
// that this account may no longer open at the name to read and write (another program changed its
// mode): the handle held would still append to it, but the next start could not read it, so it is
// begun anew like any other file that is not this journal.
//
// What this journal appended it knows without reading the file whole again (KnownFile::appended):
// a check after an append reads only the bytes appended since the check before.
class JobsJournal {
 public:
  // `found`: what the start left at the name (see FoundJournal), which jobs.json does not hold yet.
  // `settle`: see KnownFile.
  explicit JobsJournal(std::filesystem::path file, std::string found = {},
                       std::chrono::milliseconds settle = std::chrono::seconds(2));
  ~JobsJournal();
  JobsJournal(const JobsJournal&) = delete;
  JobsJournal& operator=(const JobsJournal&) = delete;

  // Appends the records in one write(2); returns once the kernel has them. On a failure nothing
  // of them stays in the file. When the file at the name is not this journal, a new journal is
  // begun in its place, whole: the records jobs.json does not hold yet, then these.
  std::expected<void, std::string> append(std::span<const JournalRecord> records);
  // jobs.json, in place, holds every change up to `version`: the journal keeps only newer records.
  void fold_through(std::uint64_t version);
  // Whether jobs.json should take the journal in now: it has reached `bytes`, or the last append
  // failed (what it could not take is then on disk nowhere until jobs.json holds it).
  bool wants_fold(std::size_t bytes);
  // The saver's beat: when the file at the name is not this journal any more, begins it anew
  // there, so that a kill before the next change finds every record jobs.json does not hold.
  void check_name();

 private:
  // One line of the file: a record, with its version.
  struct Line {
    std::uint64_t version;
    std::string text;
  };

  // Whether the file at the name is this journal: a regular file, that this account may open to read
  // and write, holding exactly lines_. One that is, and is not the file held, is held from now on.
  // `found`: the stat that found it so.
  bool owns_name_locked(struct stat* found = nullptr);
  void close_locked();
  // Appends `text` to the file held, which `before` found at the name as this journal.
  std::expected<void, std::string> append_locked(std::string_view text, const struct stat& before);
  // Writes a new journal whole in place of whatever is at the name: the lines jobs.json does not
  // hold yet, then `text`; then holds it.
  std::expected<void, std::string> begin_anew_locked(std::string_view text);
  // Whether some line holds a record that jobs.json does not.
  bool needs_lines_locked() const;
  // The file at the name is not this journal, and jobs.json holds every line: it is replaced by an
  // empty journal (nothing there is as good).
  void replace_foreign_locked();
  // Holds the file just written at the name.
  void adopt_locked();
  // After this journal wrote to the file held: what it holds now is not yet trusted.
  void wrote_locked();

  const std::filesystem::path file_;
  std::mutex mutex_;
  int fd_ = -1;             // the file appended to; none before the first check or append
  std::vector<Line> lines_; // the file's content as this journal wrote it (or the start found it)
  std::size_t size_ = 0;    // the bytes of lines_
  std::uint64_t folded_ = 0;  // jobs.json holds every record up to this version
  bool failed_ = false;     // the last append failed
  fs::KnownFile known_;  // the held file
};

}  // namespace kivo::queue
