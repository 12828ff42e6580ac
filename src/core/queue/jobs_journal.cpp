#include "queue/jobs_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ranges>
#include <unordered_map>

#include "fs/private_folder.h"
#include "fs/state_file.h"
#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"
#include "platform/os/process.h"

namespace kivo::queue {
namespace {

std::string save_error(const char* why) { return std::string("Could not save the download list: ") + why; }

// The lines' texts, one after the other, as holds_exactly compares them.
template <class Lines>
auto texts(const Lines& lines) {
  return lines | std::views::transform([](const auto& l) { return std::string_view(l.text); });
}

void append_line(std::string& out, const JournalRecord& r) {
  out += std::to_string(r.version);
  if (r.job) {
    out += " + ";
    json::append_record(out, *r.job);  // compact: no line break inside
  } else {
    out += " - ";
    json::append_string(out, r.id);
  }
  out += '\n';
}

std::optional<JournalRecord> parse_line(std::string_view line) {
  JournalRecord r;
  const char* end = line.data() + line.size();
  auto [after, ec] = std::from_chars(line.data(), end, r.version);
  if (ec != std::errc() || r.version == 0 || end - after < 3 || after[0] != ' ' || after[2] != ' ') return std::nullopt;
  const std::string_view body(after + 3, static_cast<std::size_t>(end - after - 3));
  if (after[1] == '+') {
    auto job = json::read_record_text<Job>(body);
    if (!job) return std::nullopt;
    r.id = job->id;
    r.job = std::move(*job);
    return r;
  }
  if (after[1] == '-') {
    auto id = json::parse_strict(body);
    if (!id || !id->is_string()) return std::nullopt;
    r.id = id->get<std::string>();
    return r;
  }
  return std::nullopt;
}

}  // namespace

void append_journal_lines(std::string& out, std::span<const JournalRecord> records) {
  for (const JournalRecord& r : records) append_line(out, r);
}

JournalText parse_journal(std::string_view text) {
  JournalText out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;  // the last record, cut short
    auto r = parse_line(text.substr(pos, nl - pos));
    if (!r) {
      // Bad bytes at the end are a record cut short; with a good record after them, damage.
      for (std::size_t at = nl + 1, next; (next = text.find('\n', at)) != std::string_view::npos; at = next + 1)
        if (parse_line(text.substr(at, next - at))) {
          out.damaged = true;
          break;
        }
      break;
    }
    out.newest = std::max(out.newest, r->version);
    out.records.push_back(std::move(*r));
    pos = nl + 1;
    out.good_bytes = pos;
  }
  return out;
}

void replay_journal(std::vector<Job>& jobs, std::span<const JournalRecord> records) {
  if (records.empty()) return;
  struct Latest {
    std::size_t record;   // the newest record of the id
    std::uint64_t first;  // its oldest version: the order the job was added in
    bool placed = false;
  };
  std::unordered_map<std::string_view, Latest> latest;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const JournalRecord& r = records[k];
    auto [it, fresh] = latest.try_emplace(r.id, Latest{k, r.version});
    if (fresh) continue;
    if (r.version >= records[it->second.record].version) it->second.record = k;
    it->second.first = std::min(it->second.first, r.version);
  }
  std::vector<Job> out;
  out.reserve(jobs.size() + latest.size());
  for (Job& j : jobs) {
    auto it = latest.find(j.id);
    if (it == latest.end() || it->second.placed) {
      out.push_back(std::move(j));
      continue;
    }
    it->second.placed = true;
    if (const auto& newest = records[it->second.record].job) out.push_back(*newest);
  }
  std::vector<const Latest*> added;
  for (const auto& [id, l] : latest)
    if (!l.placed && records[l.record].job) added.push_back(&l);
  std::sort(added.begin(), added.end(), [](const Latest* a, const Latest* b) { return a->first < b->first; });
  for (const Latest* l : added) out.push_back(*records[l->record].job);
  jobs = std::move(out);
}

std::vector<JournalRecord> journal_changes(JobQueue& q, std::uint64_t since, std::span<const PendingStop> pending) {
  std::vector<JournalRecord> out;
  for (std::string& id : q.jobs.take_removed()) out.push_back({q.jobs.stamp(), std::move(id), std::nullopt});
  const std::vector<std::uint64_t>& versions = q.jobs.versions();
  out.reserve(out.size() + static_cast<std::size_t>(std::ranges::count_if(versions, [&](auto v) { return v > since; })));
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (versions[i] <= since) continue;
    const Job& j = q.jobs[i];
    StopReason stop = StopReason::none;
    if (auto it = q.running.find(j.id); it != q.running.end()) stop = it->second.stop->load();
    for (const PendingStop& p : pending)
      if (p.id == j.id) stop = p.reason;
    if (stop == StopReason::remove) {
      out.push_back({q.jobs.stamp(), j.id, std::nullopt});
      continue;
    }
    JournalRecord r{versions[i], j.id, j};
    apply_stop(*r.job, stop);
    out.push_back(std::move(r));
  }
  return out;
}

FoundJournal load_journal(const std::filesystem::path& file) {
  auto bytes = fs::read_state_file(file, fs::kJobsFileLimit);
  if (!bytes) {
    if (bytes.error() == fs::ReadFault::unusable) fs::keep_aside_as_bad(file);
    return {};
  }
  FoundJournal found{parse_journal(*bytes), {}};
  if (found.text.damaged) {
    fs::keep_aside_as_bad(file);
    return found;
  }
  bytes->resize(found.text.good_bytes);
  found.left = std::move(*bytes);
  return found;
}

JobsJournal::JobsJournal(std::filesystem::path file, std::string found, std::chrono::milliseconds settle)
    : file_(std::move(file)), known_(settle) {
  for (std::size_t at = 0, nl; (nl = found.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::uint64_t version = 0;
    std::from_chars(found.data() + at, found.data() + nl, version);
    lines_.push_back({version, found.substr(at, nl + 1 - at)});
    size_ += nl + 1 - at;
  }
}

JobsJournal::~JobsJournal() { close_locked(); }

void JobsJournal::close_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool JobsJournal::owns_name_locked(struct stat* found) {
  struct stat st {};
  // A second link makes it another name's file too (see the header).
  if (::lstat(file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      static_cast<std::size_t>(st.st_size) != size_)
    return false;
  if (found) *found = st;
  if (fd_ >= 0 && known_.trusted(st)) return true;
  // Opened afresh at the name, as a start opens it: the handle held would write on into a file
  // that this account may no longer open (its mode changed), and that the next start could not read.
  const int fd = ::open(file_.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
      !known_.confirm(fd, st, [&](int f, off_t from) { return fs::holds_exactly(f, texts(lines_), from); })) {
    ::close(fd);
    return false;
  }
  struct stat held {};
  if (fd_ >= 0 && ::fstat(fd_, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino) {
    ::close(fd);
    return true;
  }
  // The same bytes in another file (a copy put back whole, the start's file): held from now on.
  close_locked();
  fd_ = fd;
  // Its links carry tokens: a journal that was left readable by others is closed to them.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd_, 0600) == 0) wrote_locked();
  return true;
}

void JobsJournal::wrote_locked() {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    known_.doubt();
    return;
  }
  known_.wrote(st);
}

void JobsJournal::adopt_locked() {
  close_locked();
  const int fd = ::open(file_.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;  // the next check begins it anew again
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  fd_ = fd;  // should another file have taken the name meanwhile, the next check sees it
  wrote_locked();
}

std::expected<void, std::string> JobsJournal::begin_anew_locked(std::string_view text) {
  std::vector<std::string_view> pieces;
  pieces.reserve(lines_.size() + 1);
  std::size_t bytes = text.size();
  for (const Line& l : lines_) {
    if (l.version <= folded_) continue;
    pieces.emplace_back(l.text);
    bytes += l.text.size();
  }
  pieces.push_back(text);
  if (bytes > fs::kJobsFileLimit) return std::unexpected(save_error("its journal is full"));
  (void)fs::make_private_folder(file_.parent_path());
  if (auto written = fs::write_replacing(file_, pieces); !written)
    return std::unexpected(save_error(written.error().c_str()));
  std::erase_if(lines_, [&](const Line& l) { return l.version <= folded_; });
  size_ = bytes;
  adopt_locked();
  return {};
}

std::expected<void, std::string> JobsJournal::append_locked(std::string_view text, const struct stat& before) {
  // It is folded away every second or so; this much means jobs.json has long failed to be written.
  if (size_ + text.size() > fs::kJobsFileLimit) return std::unexpected(save_error("its journal is full"));
  if (!platform::os::write_all(fd_, text)) {
    const std::string why = std::strerror(errno);
    (void)::ftruncate(fd_, static_cast<off_t>(size_));  // no torn record before the next one
    wrote_locked();
    return std::unexpected(save_error(why.c_str()));
  }
  size_ += text.size();
  struct stat after {};
  if (::fstat(fd_, &after) == 0) known_.appended(before, after, text.size());
  else known_.doubt();
  return {};
}

std::expected<void, std::string> JobsJournal::append(std::span<const JournalRecord> records) {
  if (records.empty()) return {};
  std::vector<Line> lines;
  lines.reserve(records.size());
  std::string text;
  for (const JournalRecord& r : records) {
    std::string line;
    append_line(line, r);
    text += line;
    lines.push_back({r.version, std::move(line)});
  }
  std::lock_guard lock(mutex_);
  failed_ = true;  // until the write below has succeeded
  // A data folder its owner made read-only is left as it is (see the header).
  if (::faccessat(AT_FDCWD, file_.parent_path().c_str(), W_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EROFS))
    return std::unexpected(save_error(std::strerror(errno)));
  // A file at the name that is not this journal is never written into: a new one takes its place.
  struct stat before {};
  auto written = owns_name_locked(&before) ? append_locked(text, before) : begin_anew_locked(text);
  if (!written) return written;
  for (Line& l : lines) lines_.push_back(std::move(l));
  failed_ = false;
  return {};
}

bool JobsJournal::wants_fold(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  return failed_ || size_ >= bytes;
}

bool JobsJournal::needs_lines_locked() const {
  return std::any_of(lines_.begin(), lines_.end(), [&](const Line& l) { return l.version > folded_; });
}

void JobsJournal::fold_through(std::uint64_t version) {
  std::lock_guard lock(mutex_);
  const bool own = owns_name_locked();
  folded_ = std::max(folded_, version);
  const bool drops = std::any_of(lines_.begin(), lines_.end(), [&](const Line& l) { return l.version <= folded_; });
  if (own && !drops) return;  // it holds just what jobs.json does not
  if (own || needs_lines_locked()) {
    // Replaced whole with only the newer records (none, mostly), never cut short in place: a kill
    // meanwhile leaves the old journal or the new one (the old one holds these too), and a file
    // that some copy still links to keeps what it held. On a failure the lines stay: they are what
    // the file still holds.
    (void)begin_anew_locked({});
    return;
  }
  // What is at the name is not this journal: it would be replayed over jobs.json at the next start.
  replace_foreign_locked();
}

void JobsJournal::check_name() {
  std::lock_guard lock(mutex_);
  if (owns_name_locked()) return;
  if (needs_lines_locked()) {
    (void)begin_anew_locked({});
    return;
  }
  replace_foreign_locked();
}

void JobsJournal::replace_foreign_locked() {
  struct stat st {};
  if (::lstat(file_.c_str(), &st) != 0) {
    // Nothing there replays nothing; the lines that jobs.json holds need not be written again.
    if (errno == ENOENT) {
      lines_.clear();
      size_ = 0;
    }
    return;
  }
  // A folder cannot be replaced (the next change is refused with why); anything else gives way to
  // an empty journal.
  if (!S_ISDIR(st.st_mode)) (void)begin_anew_locked({});
}

}  // namespace kivo::queue
