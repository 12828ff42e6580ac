/*
 * Gathers what the ffmpeg children of one attempt write to their pipes into a shared
 * AttemptReadout. for_each_line splits a pipe into lines. read_ffmpeg_progress turns stdout lines
 * into a run's seconds through progress_seconds, and keep_stderr_tail files stderr lines into
 * bounded tails. Every AttemptReadout member locks mutex_, so the reader threads and the attempt's
 * thread may call them at the same time.
 */
#include "convert/ffmpeg_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <numeric>

#include "text/numbers.h"
#include "text/unicode.h"

namespace kivo::convert {

void AttemptReadout::set_run_seconds(std::size_t run, double seconds) {
  std::lock_guard lock(mutex_);
  // Reports for an index outside the runs, and any report after finish_run, are dropped, so a late
  // progress line cannot lower a finished run's seconds.
  if (run < seconds_.size() && !finished_[run]) seconds_[run] = seconds;
}

void AttemptReadout::finish_run(std::size_t run) {
  std::lock_guard lock(mutex_);
  if (run >= seconds_.size()) return;
  finished_[run] = true;
  // A run that stopped reporting short of its length still counts as complete: length 12.0 with a
  // last report of 11.96 gives 12.0. A report already beyond the length is kept.
  seconds_[run] = std::max(seconds_[run], lengths_[run]);
}

double AttemptReadout::total_seconds() const {
  std::lock_guard lock(mutex_);
  return std::accumulate(seconds_.begin(), seconds_.end(), 0.0);
}

double AttemptReadout::slowest_share() const {
  std::lock_guard lock(mutex_);
  std::optional<double> slowest;
  for (std::size_t i = 0; i < lengths_.size(); ++i) {
    // Skips both zero and NaN lengths, because the test is written as not-greater-than-zero.
    // Example: lengths {10, 0, 20} and seconds {5, 3, 25} give shares 0.5 and 1.0 (25/20 clamped),
    // so the result is 0.5.
    if (!(lengths_[i] > 0)) continue;
    const double share = std::clamp(seconds_[i] / lengths_[i], 0.0, 1.0);
    slowest = std::min(slowest.value_or(1.0), share);
  }
  return slowest.value_or(0.0);
}

namespace {
void keep_last(std::deque<std::string>& tail, std::string line) {
  tail.push_back(std::move(line));
  if (tail.size() > kErrorTailLines) tail.pop_front();
}
}  // namespace

void AttemptReadout::add_error_line(std::string line) {
  std::lock_guard lock(mutex_);
  keep_last(tail_, std::move(line));
}

void AttemptReadout::add_error_line(std::size_t run, std::string line) {
  std::lock_guard lock(mutex_);
  if (run < run_tails_.size()) keep_last(run_tails_[run], line);
  keep_last(tail_, std::move(line));
}

std::vector<std::string> AttemptReadout::error_tail() const {
  std::lock_guard lock(mutex_);
  return {tail_.begin(), tail_.end()};
}

std::vector<std::string> AttemptReadout::error_tail(std::size_t run) const {
  std::lock_guard lock(mutex_);
  if (run >= run_tails_.size()) return {};
  return {run_tails_[run].begin(), run_tails_[run].end()};
}

std::optional<double> progress_seconds(std::string_view line) {
  // Both prefixes are 12 characters long, so one substr serves either.
  if (!line.starts_with("out_time_us=") && !line.starts_with("out_time_ms=")) return std::nullopt;
  auto micros = text::parse_decimal(text::trim(line.substr(12)));
  if (!micros || std::isnan(*micros)) return std::nullopt;
  return *micros > 0 ? *micros / 1e6 : 0.0;
}

void for_each_line(platform::os::UniqueFd pipe, const std::function<void(std::string)>& line) {
  if (!pipe.valid()) return;
  std::string pending;
  auto hand_over = [&] {
    if (pending.ends_with('\r')) pending.pop_back();
    line(text::to_valid_utf8(pending));
    pending.clear();
  };
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(pipe.get(), chunk, sizeof chunk);
    // A read cut short by a signal is retried; end of file or any other error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') hand_over();
      else pending.push_back(chunk[i]);
    }
  }
  if (!pending.empty()) hand_over();
}

void read_ffmpeg_progress(platform::os::UniqueFd out, std::size_t run, AttemptReadout& readout) {
  for_each_line(std::move(out), [&](std::string line) {
    if (auto s = progress_seconds(line)) readout.set_run_seconds(run, *s);
  });
}

void keep_stderr_tail(platform::os::UniqueFd err, std::size_t run, AttemptReadout& readout) {
  for_each_line(std::move(err), [&](std::string line) { readout.add_error_line(run, std::move(line)); });
}

}  // namespace kivo::convert
