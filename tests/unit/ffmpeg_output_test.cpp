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

  keep_stderr_tail(pipe_with("Error \xff opening\nlast"), readout);
  EXPECT_EQ(readout.error_tail(), (std::vector<std::string>{"Error \xEF\xBF\xBD opening", "last"}));
}

TEST(FfmpegOutput, TheTailKeepsTheLastThirtyLinesOfAllChildren) {
  AttemptReadout readout(2);
  std::string a, b;
  for (int i = 0; i < 20; ++i) a += "a" + std::to_string(i) + "\n";
  for (int i = 0; i < 20; ++i) b += "b" + std::to_string(i) + "\n";
  keep_stderr_tail(pipe_with(a), readout);
  keep_stderr_tail(pipe_with(b), readout);
  const auto tail = readout.error_tail();
  ASSERT_EQ(tail.size(), kErrorTailLines);
  EXPECT_EQ(tail.front(), "a10");
  EXPECT_EQ(tail.back(), "b19");
}

}  // namespace
}  // namespace kivo::convert
