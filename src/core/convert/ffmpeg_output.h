#pragma once
// What the running ffmpeg children of one conversion attempt report: each part's seconds of
// output (from "-progress pipe:1" on stdout) and the last error lines of all of them (stderr).
// The readers run on threads of their own, one per pipe; the attempt's thread reads the totals.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/process.h"

namespace kivo::convert {

inline constexpr std::size_t kErrorTailLines = 30;

class AttemptReadout {
 public:
  // `parts` runs count toward progress; each of `runs` runs also keeps its error lines apart.
  explicit AttemptReadout(unsigned parts, std::size_t runs = 0) : seconds_(parts, 0.0), run_tails_(runs) {}

  void set_part_seconds(unsigned part, double seconds);
  // The seconds of output written by all parts together.
  double total_seconds() const;
  // Keeps the line among the last kErrorTailLines of all children.
  void add_error_line(std::string line);
  // The same for a line of run `run`, which is also kept among that run's own last lines.
  void add_error_line(std::size_t run, std::string line);
  std::vector<std::string> error_tail() const;
  // The last kErrorTailLines lines of run `run` alone.
  std::vector<std::string> error_tail(std::size_t run) const;

 private:
  mutable std::mutex mutex_;
  std::vector<double> seconds_;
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

// Thread bodies: one child's stdout into the part's seconds (only for a run that counts), and the
// stderr of run `run` into the error tail.
void read_ffmpeg_progress(platform::os::UniqueFd out, bool counts, unsigned part, AttemptReadout& readout);
void keep_stderr_tail(platform::os::UniqueFd err, std::size_t run, AttemptReadout& readout);

}  // namespace kivo::convert
