// What the conversion's readers take from ffmpeg's pipes: progress seconds per run, the shared
// error tail, and lines that are not valid UTF-8.
#include "convert/ffmpeg_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace kivo::convert {
namespace {

using platform::os::UniqueFd;

// A pipe whose write end gets `bytes` from a thread of its own (so large texts never stall).
UniqueFd pipe_with(std::string bytes) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  std::thread([fd = fds[1], bytes = std::move(bytes)] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      auto n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  }).detach();
  return UniqueFd(fds[0]);
}

TEST(FfmpegOutput, ProgressLines) {
  struct Case {
    std::string_view line;
    std::optional<double> seconds;
  };
  const std::vector<Case> cases = {
      {"out_time_us=1500000", 1.5},   {"out_time_ms=2500000", 2.5}, {"out_time_us= 42 ", 0.000042},
      {"out_time_us=-100", 0.0},      {"out_time_us=N/A", std::nullopt}, {"out_time_us=", std::nullopt},
      {"out_time=00:00:01.50", std::nullopt}, {"frame=10", std::nullopt},  {"progress=end", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_seconds(c.line), c.seconds) << c.line;
}

// Runs side by side: the one furthest behind its own length tells how far the attempt is.
TEST(FfmpegOutput, TheSlowestRunTellsHowFarTheAttemptIs) {
  struct Case {
    std::string name;
    std::vector<double> lengths;
    std::vector<std::string> outputs;  // each run's stdout
    double total, share;
  };
  const std::vector<Case> cases = {
      {"parts done, sound a quarter in", {10, 10, 20},
       {"frame=1\nout_time_us=10000000\nprogress=end\n", "out_time_ms=10000000\n", "out_time_us=5000000\n"}, 25,
       0.25},
      {"the last of several lines counts", {4}, {"out_time_us=1000000\nout_time_us=3000000\r\nprogress=end\n"}, 3,
       0.75},
      {"a run past its length counts as done", {10, 10}, {"out_time_us=12000000\n", "out_time_us=9000000\n"}, 21, 0.9},
      {"a run of unknown length is left out", {0, 10}, {"out_time_us=1000000\n", "out_time_us=4000000\n"}, 5, 0.4},
      {"no length known", {0}, {"out_time_us=1000000\n"}, 1, 0},
      {"a run that reported nothing yet", {10, 10}, {"out_time_us=10000000\n", "frame=1\n"}, 10, 0},
  };
  for (const auto& c : cases) {
    AttemptReadout readout(c.lengths);
    for (std::size_t run = 0; run < c.outputs.size(); ++run) read_ffmpeg_progress(pipe_with(c.outputs[run]), run, readout);
    EXPECT_DOUBLE_EQ(readout.total_seconds(), c.total) << c.name;
    EXPECT_DOUBLE_EQ(readout.slowest_share(), c.share) << c.name;
  }
}

// A run that has ended wrote all it writes, though its last report fell a little short (a film
// a frame shorter than its stretch); a line its reader hands over late changes nothing.
TEST(FfmpegOutput, ARunThatEndedCountsWhole) {
  AttemptReadout readout(std::vector<double>{10, 20});
  read_ffmpeg_progress(pipe_with("out_time_us=9800000\n"), 0, readout);
  read_ffmpeg_progress(pipe_with("out_time_us=15000000\n"), 1, readout);
  readout.finish_run(0);
  read_ffmpeg_progress(pipe_with("out_time_us=9900000\n"), 0, readout);
  EXPECT_DOUBLE_EQ(readout.slowest_share(), 0.75);
  readout.finish_run(1);
  EXPECT_DOUBLE_EQ(readout.slowest_share(), 1);
}

TEST(FfmpegOutput, InvalidUtf8NeitherEndsTheReadingNorStallsTheChild) {
  AttemptReadout readout(std::vector<double>(1));
  std::string bytes = "out_time_us=1000000\nbad \xff\xfe line\n";
  for (int i = 0; i < 20'000; ++i) bytes += "frame=" + std::to_string(i) + "\n";  // more than a pipe holds
  bytes += "out_time_us=3000000\n";
  read_ffmpeg_progress(pipe_with(bytes), 0, readout);
  EXPECT_DOUBLE_EQ(readout.total_seconds(), 3.0);

  keep_stderr_tail(pipe_with("Error \xff opening\nlast"), 0, readout);
  EXPECT_EQ(readout.error_tail(), (std::vector<std::string>{"Error \xEF\xBF\xBD opening", "last"}));
}

// The shared tail holds the last thirty lines of all children; each run keeps its own as well, so
// a run's last error is known however much the others printed after it.
TEST(FfmpegOutput, TheTailKeepsTheLastThirtyLinesOfAllChildren) {
  AttemptReadout readout(std::vector<double>(2));
  std::string a, b;
  for (int i = 0; i < 20; ++i) a += "a" + std::to_string(i) + "\n";
  for (int i = 0; i < 40; ++i) b += "b" + std::to_string(i) + "\n";
  keep_stderr_tail(pipe_with(a), 0, readout);
  keep_stderr_tail(pipe_with(b), 1, readout);
  readout.add_error_line("joined");
  const auto tail = readout.error_tail();
  ASSERT_EQ(tail.size(), kErrorTailLines);
  EXPECT_EQ(tail.front(), "b11");
  EXPECT_EQ(tail.back(), "joined");
  const auto first = readout.error_tail(0);
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first.back(), "a19");
  const auto second = readout.error_tail(1);
  ASSERT_EQ(second.size(), kErrorTailLines);
  EXPECT_EQ(second.front(), "b10");
  EXPECT_TRUE(readout.error_tail(2).empty());
}

}  // namespace
}  // namespace kivo::convert
