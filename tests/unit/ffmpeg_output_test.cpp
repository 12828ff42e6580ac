// What the conversion's readers take from ffmpeg's pipes: progress seconds per part, the shared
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

TEST(FfmpegOutput, PartsAddUpAndOnlyCountingRunsCount) {
  AttemptReadout readout(3);
  read_ffmpeg_progress(pipe_with("frame=1\nout_time_us=1000000\nout_time_us=4000000\r\nprogress=end\n"), true, 0,
                       readout);
  read_ffmpeg_progress(pipe_with("out_time_ms=2500000\n"), true, 2, readout);
  read_ffmpeg_progress(pipe_with("out_time_us=9000000\n"), false, 1, readout);
  EXPECT_DOUBLE_EQ(readout.total_seconds(), 6.5);
}

TEST(FfmpegOutput, InvalidUtf8NeitherEndsTheReadingNorStallsTheChild) {
  AttemptReadout readout(1);
  std::string bytes = "out_time_us=1000000\nbad \xff\xfe line\n";
  for (int i = 0; i < 20'000; ++i) bytes += "frame=" + std::to_string(i) + "\n";  // more than a pipe holds
  bytes += "out_time_us=3000000\n";
  read_ffmpeg_progress(pipe_with(bytes), true, 0, readout);
  EXPECT_DOUBLE_EQ(readout.total_seconds(), 3.0);

  keep_stderr_tail(pipe_with("Error \xff opening\nlast"), 0, readout);
  EXPECT_EQ(readout.error_tail(), (std::vector<std::string>{"Error \xEF\xBF\xBD opening", "last"}));
}

// The shared tail holds the last thirty lines of all children; each run keeps its own as well, so
// a run's last error is known however much the others printed after it.
TEST(FfmpegOutput, TheTailKeepsTheLastThirtyLinesOfAllChildren) {
  AttemptReadout readout(2, 2);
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
