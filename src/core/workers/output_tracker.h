#pragma once
// Following a started child to the end of its job: two reader threads turn its stdout and stderr
// into lines on one channel, the worker applies each line to the run's progress state and merges
// the state into the queue's job ("job" at most every 300 ms unless the title or the phase
// changed, jobs.json at most every 10 s), and once the child has ended the run's host learns the
// outcome.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/process.h"
#include "queue/run_host.h"
#include "workers/progress_state.h"

namespace kivo::workers {

namespace detail {
struct LineQueue;
}

// The sending end of the line channel; several may exist. Move-only; the last one gone closes
// the channel once its lines are taken. Any thread.
class LineSender {
 public:
  explicit LineSender(std::shared_ptr<detail::LineQueue> queue);
  LineSender(LineSender&& other) noexcept = default;
  LineSender& operator=(LineSender&& other) noexcept;
  LineSender(const LineSender&) = delete;
  LineSender& operator=(const LineSender&) = delete;
  ~LineSender();

  // Another sending end of the same channel.
  LineSender another() const;
  // Queues a line (which holds no line end); false when the receiving end is gone.
  bool send(std::string_view line);
  // Queues every line of `lines`, each ended by '\n', at once (one lock, one wake-up) and empties
  // it; false when the receiving end is gone.
  bool send_lines(std::string& lines);

 private:
  void close();
  std::shared_ptr<detail::LineQueue> queue_;
};

// The receiving end: one per channel, used by one thread.
class LineReceiver {
 public:
  enum class Result { line, timeout, closed };

  explicit LineReceiver(std::shared_ptr<detail::LineQueue> queue);
  LineReceiver(LineReceiver&&) noexcept = default;
  LineReceiver(const LineReceiver&) = delete;
  LineReceiver& operator=(const LineReceiver&) = delete;
  ~LineReceiver();

  // The next line into `line`; timeout when none came within `wait`; closed when every sender is
  // gone and no line is left.
  Result receive(std::string& line, std::chrono::milliseconds wait);

 private:
  std::shared_ptr<detail::LineQueue> queue_;
  // Lines taken from the channel in one go, each ended by '\n'; those before `at_` are handed out.
  std::string taken_;
  std::size_t at_ = 0;
};

struct LineChannel {
  LineSender sender;
  LineReceiver receiver;
};
// A new unbounded channel with one sending end.
LineChannel make_line_channel();

// Decodes `buffer` as UTF-8 (invalid bytes become U+FFFD; the engine's file line keeps its bytes,
// as the path they name), trims it and sends it when anything is left; empties `buffer` in every
// case. False only when the receiving end is gone.
bool send_output_line(LineSender& sender, std::string& buffer);
// The same line as `send_output_line` would send it, appended to `batch` with a '\n' after it.
void add_output_line(std::string& batch, std::string& buffer);
// Body of a reader thread: reads `pipe` in 8 KiB chunks to its end, sending each line ended by
// CR or LF and then what is left over. From a terminal the lines lose their control sequences
// (colours), which only a screen makes sense of.
void read_output_lines(LineSender sender, platform::os::UniqueFd pipe);
// Removes the escape sequences a program writes to a terminal (ESC [ ... final byte, ESC ] ...
// BEL or ESC \, ESC with intermediates and a final byte) from one line, in place.
void strip_terminal_controls(std::string& line);

// Writes a run's state into the queue's job, emitting and saving no more often than allowed.
// Progress goes out on a beat every run shares (the steady clock's multiples of 300 ms), so the
// runs under way report together and the page draws their changes in one frame instead of one each:
// a run's state shows at the first beat 300 ms or more after its last emit. A title or phase
// change, and the first merge, show at once.
// Used by the one worker thread of a run.
class ProgressMerger {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kEmitInterval{300};
  static constexpr std::chrono::seconds kSaveInterval{10};

  // `child_start`: the first merge emits at once; the first save comes 10 s after it.
  ProgressMerger(queue::RunHost& host, Clock::time_point child_start);

  // Merges `s` into the job; emits "job" (and updates the taskbar) when `emit_now` or when its
  // beat has come; saves jobs.json when the last save is more than 10 s ago.
  void merge(const ProgressState& s, bool emit_now, Clock::time_point now = Clock::now());
  // Emits what was merged and not shown yet, once its beat has come.
  void emit_due(Clock::time_point now = Clock::now());
  // How long the worker may wait for its next line: at most `most`, and no later than the beat of
  // anything merged and not shown yet.
  std::chrono::milliseconds wait_limit(std::chrono::milliseconds most, Clock::time_point now = Clock::now()) const;

  // The first beat at or after `t`, and the last one at or before it.
  static Clock::time_point beat_at_or_after(Clock::time_point t);
  static Clock::time_point beat_at_or_before(Clock::time_point t);

 private:
  // Writes to the job (when `change`) and emits and saves as asked; `emitted_for` is the instant
  // the emit stands for, from which the next beat is counted.
  void publish(const ProgressState* change, bool emit, Clock::time_point emitted_for, Clock::time_point now);

  queue::RunHost& host_;
  Clock::time_point next_beat_ = Clock::time_point::min();  // the earliest beat for the next emit
  bool unshown_ = false;  // merged since the last emit
  Clock::time_point last_save_;
};

// What the worker knows about the run it hands over.
struct RunSetup {
  Branch branch = Branch::engine;
  bool multi_connection = false;               // several connections through aria2c
  std::filesystem::path temp_dir;              // the job's temporary folder
  std::filesystem::path expected_output;       // hosted file: where aria2c writes it
  std::uint64_t expected_size = 0;             // hosted file: the resolver's size
};

// The file the engine reported, when it exists as a regular file inside `temp_dir` (both sides
// resolved, compared by whole components): output text can never pick a file elsewhere.
std::optional<std::filesystem::path> engine_result_file(const std::optional<std::string>& reported,
                                                        const std::filesystem::path& temp_dir);
// The hosted file's result: the expected path when aria2c has fetched all of it (its control
// file gone, or marking every piece in).
std::optional<std::filesystem::path> hosted_result_file(const std::filesystem::path& expected);

// Follows a started child to its end: registers its pid, follows its output into the job and
// waits for it; gives how it ended, its result included. Blocks the worker thread until then.
queue::RunEnd follow_child(queue::RunHost& host, const queue::Job& job, platform::os::Child child,
                           const RunSetup& setup);
// Shows the bar back at 0, in the job and in the worker's copy `job`: the download starts from its
// first byte again.
void show_started_over(queue::RunHost& host, queue::Job& job);
// The same at a run's start, once it has dropped the part an earlier run left: only when the bar
// (as the worker's copy `job` holds it from then) stood further.
void show_part_dropped(queue::RunHost& host, queue::Job& job);

// follow_child, then ends the run with the host's complete() (which saves and pumps).
void follow_run(queue::RunHost& host, const queue::Job& job, platform::os::Child child, const RunSetup& setup);

}  // namespace kivo::workers
