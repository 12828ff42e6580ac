#include "workers/output_tracker.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "text/unicode.h"
#include "workers/part_file.h"
#include "workers/torrent.h"

namespace kivo::workers {

namespace detail {
struct LineQueue {
  std::mutex mutex;
  std::condition_variable ready;
  // Lines sent and not taken yet, each ended by '\n': one buffer rather than one string a line.
  std::string lines;
  int senders = 0;
  bool receiver_open = true;
};
}  // namespace detail

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::string_view kFileMarker = "[qtlfile] ";
// How often the worker looks whether the child has ended while its output is quiet; the look also
// carries out a polite stop of the child that has come due.
constexpr std::chrono::milliseconds kExitCheck{200};

// `path` resolved as far as it exists, or nothing when even that fails.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// `inner` lies below `outer`, compared component by component (so "/a/bc" is not inside "/a/b").
bool strictly_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

// Reads the child's pipes on two threads that feed one channel; joined when the run ends.
class Readers {
 public:
  Readers(LineSender sender, platform::os::Child& child) {
    start(sender.another(), child.take_stdout());
    start(std::move(sender), child.take_stderr());
  }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers() {
    for (auto& t : threads_) t.join();
  }

 private:
  void start(LineSender sender, platform::os::UniqueFd pipe) {
    try {
      threads_.emplace_back(read_output_lines, std::move(sender), std::move(pipe));
    } catch (const std::system_error&) {
      // No thread: the sender and pipe are dropped, so that stream simply ends.
    }
  }
  std::vector<std::thread> threads_;
};

std::optional<std::filesystem::path> run_result(const ProgressState& s, const RunSetup& setup) {
  switch (setup.branch) {
    case Branch::engine:
      return engine_result_file(s.file, setup.temp_dir);
    case Branch::hosted_file:
      return hosted_result_file(setup.expected_output);
    case Branch::torrent:
      return torrent_result(setup.temp_dir);
  }
  return std::nullopt;
}

}  // namespace

LineSender::LineSender(std::shared_ptr<detail::LineQueue> queue) : queue_(std::move(queue)) {
  std::lock_guard lock(queue_->mutex);
  ++queue_->senders;
}

LineSender& LineSender::operator=(LineSender&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

LineSender::~LineSender() { close(); }

void LineSender::close() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    --queue_->senders;
  }
  queue_->ready.notify_all();
  queue_.reset();
}

LineSender LineSender::another() const { return LineSender(queue_); }

bool LineSender::send(std::string_view line) {
  std::string lines;
  lines.reserve(line.size() + 1);
  lines.append(line).push_back('\n');
  return send_lines(lines);
}

bool LineSender::send_lines(std::string& lines) {
  if (lines.empty()) return true;
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->receiver_open) return false;
    // The receiver hands its spent buffer back here, so the common case is a swap, not a copy.
    if (queue_->lines.empty()) queue_->lines.swap(lines);
    else queue_->lines.append(lines);
  }
  lines.clear();
  queue_->ready.notify_one();
  return true;
}

LineReceiver::LineReceiver(std::shared_ptr<detail::LineQueue> queue) : queue_(std::move(queue)) {}

LineReceiver::~LineReceiver() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_open = false;
  queue_->lines.clear();
}

LineReceiver::Result LineReceiver::receive(std::string& line, std::chrono::milliseconds wait) {
  if (at_ == taken_.size()) {
    std::unique_lock lock(queue_->mutex);
    if (!queue_->ready.wait_for(lock, wait, [&] { return !queue_->lines.empty() || queue_->senders == 0; }))
      return Result::timeout;
    if (queue_->lines.empty()) return Result::closed;
    // Everything queued so far is taken at once, so the lock is held once per read of the pipe
    // rather than once per line; the spent buffer goes back for the senders to fill.
    taken_.clear();
    taken_.swap(queue_->lines);
    at_ = 0;
  }
  const std::size_t end = taken_.find('\n', at_);
  line.assign(taken_, at_, end - at_);
  at_ = end + 1;
  return Result::line;
}

LineChannel make_line_channel() {
  auto queue = std::make_shared<detail::LineQueue>();
  return LineChannel{LineSender(queue), LineReceiver(queue)};
}

void add_output_line(std::string& batch, std::string& buffer) {
  // Decoded in place at the batch's end, then trimmed there: no string of its own per line.
  const std::size_t start = batch.size();
  // A file's path stays the bytes it is: a name that is not valid UTF-8 must still find the file.
  if (std::string_view(buffer).starts_with(kFileMarker)) batch.append(buffer);
  else text::append_valid_utf8(batch, buffer);
  buffer.clear();
  const auto trimmed = text::trim(std::string_view(batch).substr(start));
  if (trimmed.empty()) {
    batch.resize(start);
    return;
  }
  const std::size_t size = trimmed.size();
  batch.erase(start, static_cast<std::size_t>(trimmed.data() - batch.data()) - start);
  batch.resize(start + size);
  batch.push_back('\n');
}

bool send_output_line(LineSender& sender, std::string& buffer) {
  std::string batch;
  add_output_line(batch, buffer);
  return sender.send_lines(batch);
}

void strip_terminal_controls(std::string& line) {
  constexpr char kEsc = '\x1b';
  if (line.find(kEsc) == std::string::npos) return;
  std::string out;
  out.reserve(line.size());
  const std::size_t n = line.size();
  for (std::size_t i = 0; i < n;) {
    if (line[i] != kEsc) {
      out.push_back(line[i++]);
      continue;
    }
    ++i;
    if (i == n) break;
    const char kind = line[i++];
    if (kind == '[') {
      // Parameters and intermediates up to the final byte (@ to ~).
      while (i < n && !(line[i] >= '@' && line[i] <= '~')) ++i;
      if (i < n) ++i;
    } else if (kind == ']') {
      // An operating-system command ends with BEL or with ESC backslash.
      while (i < n && line[i] != '\a' && !(line[i] == kEsc && i + 1 < n && line[i + 1] == '\\')) ++i;
      if (i < n) i += line[i] == '\a' ? 1 : 2;
    } else if (kind >= ' ' && kind <= '/') {
      // Intermediates, then one final byte (ESC ( B and the like).
      while (i < n && line[i] >= ' ' && line[i] <= '/') ++i;
      if (i < n) ++i;
    }
  }
  line = std::move(out);
}

void read_output_lines(LineSender sender, platform::os::UniqueFd pipe) {
  if (!pipe.valid()) return;
  // Output written to a terminal is meant for a screen: its colours go before the lines are read.
  const bool terminal = ::isatty(pipe.get()) == 1;
  std::string line;
  std::string batch;
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(pipe.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* at = chunk;
    const char* const stop = chunk + n;
    while (at != stop) {
      const char* end = std::find_if(at, stop, [](char c) { return c == '\n' || c == '\r'; });
      line.append(at, end);
      if (end == stop) break;
      if (terminal) strip_terminal_controls(line);
      add_output_line(batch, line);
      at = end + 1;
    }
    // The lines of one read go over together.
    if (!sender.send_lines(batch)) return;
  }
  if (terminal) strip_terminal_controls(line);
  add_output_line(batch, line);
  sender.send_lines(batch);
}

ProgressMerger::ProgressMerger(queue::RunHost& host, Clock::time_point child_start)
    : host_(host), last_save_(child_start) {}

ProgressMerger::Clock::time_point ProgressMerger::beat_at_or_before(Clock::time_point t) {
  const auto since = t.time_since_epoch();
  auto past = since % kEmitInterval;
  if (past < past.zero()) past += kEmitInterval;
  return t - past;
}

ProgressMerger::Clock::time_point ProgressMerger::beat_at_or_after(Clock::time_point t) {
  const auto before = beat_at_or_before(t);
  return before == t ? t : before + kEmitInterval;
}

void ProgressMerger::publish(const ProgressState* change, bool emit, Clock::time_point emitted_for,
                             Clock::time_point now) {
  const bool save = now - last_save_ > kSaveInterval;
  const bool listed = host_.merge_progress(
      [&](queue::Job& j) {
        if (change) merge_state(j, *change);
      },
      emit, save);
  if (emit) {
    unshown_ = false;
    if (listed) next_beat_ = beat_at_or_after(emitted_for + kEmitInterval);
  } else if (listed) {
    unshown_ = true;
  }
  if (save) last_save_ = now;
}

void ProgressMerger::merge(const ProgressState& s, bool emit_now, Clock::time_point now) {
  const bool due = now >= next_beat_;
  // State that waited for this beat stands for the beat, however late its line came: the next
  // emit keeps to the following beat. Otherwise the emit stands for now.
  const auto emitted_for = !emit_now && due && unshown_ ? beat_at_or_before(now) : now;
  publish(&s, emit_now || due, emitted_for, now);
}

void ProgressMerger::emit_due(Clock::time_point now) {
  if (unshown_ && now >= next_beat_) publish(nullptr, true, beat_at_or_before(now), now);
}

std::chrono::milliseconds ProgressMerger::wait_limit(std::chrono::milliseconds most, Clock::time_point now) const {
  if (!unshown_) return most;
  if (now >= next_beat_) return std::chrono::milliseconds(0);
  return std::min(most, std::chrono::ceil<std::chrono::milliseconds>(next_beat_ - now));
}

std::optional<std::filesystem::path> engine_result_file(const std::optional<std::string>& reported,
                                                        const std::filesystem::path& temp_dir) {
  if (!reported || reported->empty()) return std::nullopt;
  const auto file = resolved(*reported);
  const auto folder = resolved(temp_dir);
  if (!file || !folder || !strictly_inside(*file, *folder)) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*file, ec)) return std::nullopt;
  return file;
}

std::optional<std::filesystem::path> hosted_result_file(const std::filesystem::path& expected) {
  if (expected.empty() || !part_finished(expected)) return std::nullopt;
  return expected;
}

queue::RunEnd follow_child(queue::RunHost& host, const queue::Job& job, platform::os::Child child,
                           const RunSetup& setup) {
  const auto start = ProgressMerger::Clock::now();
  host.register_child(child.pid());

  // A run that goes on with the part of an earlier one starts where that one stopped.
  ProgressState state = initial_state(setup.branch, setup.expected_size, job.progress);
  ProgressMerger merger(host, start);
  bool exited = false;
  {
    auto channel = make_line_channel();
    Readers readers(std::move(channel.sender), child);
    auto last_check = start;
    std::string line;
    for (;;) {
      const auto got = channel.receiver.receive(line, merger.wait_limit(kExitCheck));
      if (got == LineReceiver::Result::closed) break;
      if (got == LineReceiver::Result::line) {
        const LineEffect effect = handle_line(state, job, setup.branch, line);
        if (effect.merge) merger.merge(state, effect.emit_now);
      }
      merger.emit_due();
      // A child that has ended is reaped at once, which also ends whatever it left running with
      // our pipes still open; its remaining output is read afterwards.
      const auto now = ProgressMerger::Clock::now();
      if (!exited && now - last_check >= kExitCheck) {
        last_check = now;
        auto status = child.try_wait();
        exited = status && status->has_value();
      }
    }
  }
  const auto code = child.wait();

  queue::RunEnd end;
  end.success = code && *code == 0;
  end.result = run_result(state, setup);
  end.multi_connection = setup.multi_connection;
  end.error = state.error;
  if (!state.recent.empty()) end.last_line = state.recent.back();
  return end;
}

void show_started_over(queue::RunHost& host, queue::Job& job) {
  job.progress = 0;
  job.downloaded = 0;
  host.merge_progress(
      [](queue::Job& j) {
        j.progress = 0;
        j.downloaded = 0;
      },
      true, false);
}

void show_part_dropped(queue::RunHost& host, queue::Job& job) {
  if (job.progress > 0 || job.downloaded != 0) show_started_over(host, job);
}

void follow_run(queue::RunHost& host, const queue::Job& job, platform::os::Child child, const RunSetup& setup) {
  host.complete(job, follow_child(host, job, std::move(child), setup));
}

}  // namespace kivo::workers
