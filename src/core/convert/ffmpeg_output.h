#pragma once
// What the running ffmpeg children of one conversion attempt report: each run's seconds of
// output (from "-progress pipe:1" on stdout) and the last error lines of all of them (stderr).
// The readers run on threads of their own, one per pipe; the attempt's thread reads the totals.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/process.h"

namespace kivo::convert {

inline constexpr std::size_t kErrorTailLines = 30;

// The runs of an attempt go side by side, and the attempt ends with the slowest of them: the
// parts of the picture and the sound track each write their own stretch of the output.
class AttemptReadout {
 public:
  // One entry per run: the seconds of output it writes (0 when unknown).
  explicit AttemptReadout(std::vector<double> lengths)
      : lengths_(std::move(lengths)),
        seconds_(lengths_.size(), 0.0),
        finished_(lengths_.size(), false),
        run_tails_(lengths_.size()) {}

  // The seconds of output run `run` has written so far.
  void set_run_seconds(std::size_t run, double seconds);
  // Run `run` has written all it writes; later reports change nothing.
  void finish_run(std::size_t run);
  // The seconds of output written by all runs together.
  double total_seconds() const;
  // How far the run furthest behind has come, 0 to 1, among those whose length is known; 0 when
  // none is known.
  double slowest_share() const;
  // Keeps the line among the last kErrorTailLines of all children.
  void add_error_line(std::string line);
  // The same for a line of run `run`, which is also kept among that run's own last lines.
  void add_error_line(std::size_t run, std::string line);
  std::vector<std::string> error_tail() const;
  // The last kErrorTailLines lines of run `run` alone.
  std::vector<std::string> error_tail(std::size_t run) const;

 private:
  mutable std::mutex mutex_;
  const std::vector<double> lengths_;
  std::vector<double> seconds_;
  std::vector<bool> finished_;
  std::deque<std::string> tail_;
  std::vector<std::deque<std::string>> run_tails_;
};

// The seconds of output in one "-progress" line ("out_time_us=" or "out_time_ms=", both counted
// in microseconds); nothing for any other line or a value that does not read. Never negative.
std::optional<double> progress_seconds(std::string_view line);

// Calls `line` for each line of `pipe` (ended by "\n", a "\r" before it dropped, invalid UTF-8
// replaced) until its end, and once more for an unended rest. Reads to the end whatever comes,
// so the child never meets a closed pipe.
void for_each_line(platform::os::UniqueFd pipe, const std::function<void(std::string)>& line);

// Thread bodies: the stdout of run `run` into its seconds, and its stderr into the error tail.
void read_ffmpeg_progress(platform::os::UniqueFd out, std::size_t run, AttemptReadout& readout);
void keep_stderr_tail(platform::os::UniqueFd err, std::size_t run, AttemptReadout& readout);

}  // namespace kivo::convert
