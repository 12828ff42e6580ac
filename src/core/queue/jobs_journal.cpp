#include "queue/jobs_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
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

JournalText load_journal(const std::filesystem::path& file) {
  auto bytes = fs::read_state_file(file, fs::kJobsFileLimit);
  if (!bytes) {
    if (bytes.error() == fs::ReadFault::unusable) fs::keep_aside_as_bad(file);
    return {};
  }
  JournalText text = parse_journal(*bytes);
  if (text.damaged) {
    fs::keep_aside_as_bad(file);
  } else if (text.good_bytes < bytes->size()) {
    // Appends must not follow the torn bytes, or they would read as damage at the next start.
    const int fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      (void)::ftruncate(fd, static_cast<off_t>(text.good_bytes));
      ::close(fd);
    }
  }
  return text;
}

JobsJournal::~JobsJournal() { close_locked(); }

void JobsJournal::close_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool JobsJournal::holds_name_locked() const {
  // Replaced (a sync or backup tool restoring a copy), deleted, emptied or written over: appends
  // to the file held would reach no start, or follow bytes that are not this journal's.
  struct stat held {}, at_name {};
  return ::fstat(fd_, &held) == 0 && ::lstat(file_.c_str(), &at_name) == 0 && held.st_ino == at_name.st_ino &&
         held.st_dev == at_name.st_dev && static_cast<std::size_t>(held.st_size) == size_;
}

std::expected<void, std::string> JobsJournal::open_locked() {
  (void)fs::make_private_folder(file_.parent_path());
  const int fd = ::open(file_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(save_error(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(save_error("its journal is not a regular file"));
  }
  // Its links carry tokens: a journal that was left readable by others is closed to them.
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
  // What it holds (what the start replayed, when jobs.json has not taken it yet) is held like the
  // records appended, so that a journal begun anew keeps it.
  std::string earlier(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < earlier.size()) {
    const ssize_t n = ::pread(fd, earlier.data() + got, earlier.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  for (std::size_t at = 0, nl; (nl = earlier.find('\n', at)) < got; at = nl + 1) {
    std::uint64_t version = 0;
    std::from_chars(earlier.data() + at, earlier.data() + nl, version);
    held_.emplace_back(version, earlier.substr(at, nl + 1 - at));
  }
  fd_ = fd;
  size_ = static_cast<std::size_t>(st.st_size);
  opened_ = true;
  return {};
}

void JobsJournal::adopt_locked(std::size_t bytes) {
  close_locked();
  const int fd = ::open(file_.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;  // the next append begins it anew again
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  size_ = bytes;  // should another file have taken the name meanwhile, the next append sees it
}

std::expected<void, std::string> JobsJournal::begin_anew_locked(std::string_view text) {
  std::vector<std::string_view> pieces;
  pieces.reserve(held_.size() + 1);
  std::size_t bytes = text.size();
  for (const auto& l : held_) {
    pieces.emplace_back(l.second);
    bytes += l.second.size();
  }
  pieces.push_back(text);
  if (bytes > fs::kJobsFileLimit) return std::unexpected(save_error("its journal is full"));
  if (auto written = fs::write_replacing(file_, pieces); !written)
    return std::unexpected(save_error(written.error().c_str()));
  adopt_locked(bytes);
  return {};
}

std::expected<void, std::string> JobsJournal::append_locked(std::string_view text) {
  // It is folded away every second or so; this much means jobs.json has long failed to be written.
  if (size_ + text.size() > fs::kJobsFileLimit) return std::unexpected(save_error("its journal is full"));
  if (!platform::os::write_all(fd_, text)) {
    const std::string why = std::strerror(errno);
    (void)::ftruncate(fd_, static_cast<off_t>(size_));  // no torn record before the next one
    return std::unexpected(save_error(why.c_str()));
  }
  size_ += text.size();
  return {};
}

std::expected<void, std::string> JobsJournal::append(std::span<const JournalRecord> records) {
  if (records.empty()) return {};
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  lines.reserve(records.size());
  std::string text;
  for (const JournalRecord& r : records) {
    std::string line;
    append_line(line, r);
    text += line;
    lines.emplace_back(r.version, std::move(line));
  }
  std::lock_guard lock(mutex_);
  failed_ = true;  // until the write below has succeeded
  if (fd_ >= 0 && !holds_name_locked()) close_locked();
  if (fd_ < 0 && !opened_) {
    if (auto opened = open_locked(); !opened) return opened;
  }
  // A journal that is not the one held any more is begun anew, whole: what it held first.
  auto written = fd_ >= 0 ? append_locked(text) : begin_anew_locked(text);
  if (!written) return written;
  for (auto& l : lines) held_.push_back(std::move(l));
  failed_ = false;
  return {};
}

bool JobsJournal::wants_fold(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  return failed_ || size_ >= bytes;
}

void JobsJournal::fold_through(std::uint64_t version) {
  std::lock_guard lock(mutex_);
  std::erase_if(held_, [&](const auto& l) { return l.first <= version; });
  if (fd_ >= 0 && !holds_name_locked()) close_locked();
  if (fd_ < 0 && opened_) {
    // What is at the name is not this journal: it would be replayed over jobs.json at the next
    // start. It gives way to what is held (on a failure it stays, and the next append tries again).
    (void)begin_anew_locked({});
    return;
  }
  if (fd_ < 0) {
    // Not appended to in this run: what it holds was replayed at the start, and jobs.json has it.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) (void)::ftruncate(fd, 0);
    ::close(fd);
    return;
  }
  if (held_.empty()) {
    if (size_ > 0 && ::ftruncate(fd_, 0) == 0) size_ = 0;
    return;
  }
  // Newer records came while jobs.json was written: the journal is rewritten with only those, and
  // replaced whole, so that a kill meanwhile leaves the old journal or the new one (the old one
  // holds these too).
  (void)begin_anew_locked({});
}

}  // namespace kivo::queue
