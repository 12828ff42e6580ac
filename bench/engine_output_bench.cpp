// Engine output parsing throughput: lines per second through the line state machine with the
// queue lock, the merge and the "job" emit included, against a plain read of the same bytes.
// Prints figures (best of several runs).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"
#include "queue/download_manager.h"
#include "queue/run_outcome.h"
#include "workers/output_tracker.h"
#include "workers/progress_state.h"

namespace {

using namespace kivo;

// A shell that only counts what it is asked to emit.
class CountingShell : public platform::Shell {
 public:
  std::atomic<std::uint64_t> emitted{0};
  // Runs the function at once on the calling thread, so anything the manager posts happens inline
  // with the merge instead of waiting in a queue.
  void post(std::function<void()> fn) override { fn(); }
  void emit(std::string_view, std::string) override { ++emitted; }
  void notify(std::string_view, std::string_view) override {}
  bool window_focused() override { return true; }
  void set_taskbar_progress(platform::TaskbarState, std::uint64_t) override {}
  void show_window() override {}
  void hide_window() override {}
  void quit(int) override {}
  std::expected<void, std::string> open_path(const std::filesystem::path&) override { return {}; }
  std::expected<void, std::string> reveal_path(const std::filesystem::path&) override { return {}; }
  std::expected<void, std::string> open_url(std::string_view) override { return {}; }
  std::expected<void, std::string> write_clipboard(std::string_view) override { return {}; }
  std::optional<std::string> read_clipboard() override { return std::nullopt; }
  std::expected<void, std::string> allow_asset(const std::filesystem::path&) override { return {}; }
  void pick_folder(std::function<void(std::optional<std::string>)>) override {}
  void pick_media_file(std::function<void(std::optional<std::string>)>) override {}
  void pick_media_files(std::function<void(std::vector<std::string>)>) override {}
};

// A download's output: mostly progress lines, with the markers, some chatter and readouts.
std::string sample_output(std::size_t lines) {
  // The three header lines come first, so the state machine has seen them before the long run of
  // progress lines starts.
  std::string out = "[qtltitle] A video title with ünïcödé\n[qtlsite] Example|213.5\n[qtlfmt] 137+140|NA\n";
  for (std::size_t i = 0; i < lines; ++i) {
    // Of every 50 lines, one is a destination line (i = 7, 57, 107, …) and one a readout line (i =
    // 9, 59, …). The other 48 are progress lines.
    if (i % 50 == 7) {
      out += "[download] Destination: /home/user/Downloads/.kivo-temp/18c2f4a9b10001/A video.f137.mp4\n";
    } else if (i % 50 == 9) {
      out += "[#2089b0 12MiB/140MiB(8%) CN:16 DL:3.2MiB ETA:1m36s]\n";
    } else {
      // The numbers move with i. With lines = 200000, i = 0 gives
      // "0|200000000|NA|1048576.25|200000" and the last line gives
      // "199999000|200000000|NA|1048576.25|1".
      out += "[qtl] downloading|" + std::to_string(i * 1000) + "|" + std::to_string(lines * 1000) +
             "|NA|1048576.25|" + std::to_string(lines - i) + "\n";
    }
  }
  return out;
}

// Keeps the shortest wall time over `runs` calls. The 1e18 start is always beaten by the first
// run, and it is what comes back if runs is 0.
double best_seconds(int runs, const std::function<void()>& fn) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Writes `bytes` into a pipe from a thread of its own; gives the read end.
platform::os::UniqueFd pipe_of(const std::string& bytes, std::thread& writer) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  // The thread holds `bytes` by reference, so the string must outlive it; each caller joins the
  // writer before the string goes. A failed or zero write stops early. Closing the write end is
  // what lets the reader's read return 0 and end its loop.
  writer = std::thread([&bytes, fd = fds[1]] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  return platform::os::UniqueFd(fds[0]);
}

}  // namespace

int main() {
  constexpr std::size_t kLines = 200'000;
  const std::string bytes = sample_output(kLines);
  // Counts every newline, the three header lines included, so with kLines = 200000 this is 200003.
  const double line_count = static_cast<double>(std::count(bytes.begin(), bytes.end(), '\n'));

  const auto dir = std::filesystem::temp_directory_path() / ("kivo-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto shell = std::make_shared<CountingShell>();
  // Built on the counting shell, so every "job" emit the merger makes shows up in `emitted`.
  auto m = queue::new_download_manager(shell, dir / "bin", dir, settings::Settings{}, dir / "settings.json");
  queue::Job job;
  job.id = "18c2f4a9b10001";
  job.url = "https://media.example.com/v/1";
  job.kind = "video";
  job.status = queue::JobStatus::running;
  // The queue ends with 51 jobs: 50 filler jobs, then the running job, which goes last.
  m->with_jobs([&](queue::JobQueue& q) {
    for (int i = 0; i < 50; ++i) {
      queue::Job j;
      j.id = "other" + std::to_string(i);
      q.jobs.push_back(j);
    }
    q.jobs.push_back(job);
  });
  // The run's host, as the pump gives it to the job's worker.
  auto host = queue::open_run(m, job, queue::RunningEntry{}.stop);

  // The baseline only reads the pipe and counts newlines. Aborting on zero lines catches a pipe
  // that delivered nothing, which would make the figure meaningless.
  const double plain = best_seconds(5, [&] {
    std::thread writer;
    auto fd = pipe_of(bytes, writer);
    char chunk[8192];
    std::size_t lines = 0;
    for (ssize_t n; (n = ::read(fd.get(), chunk, sizeof chunk)) > 0;) lines += std::count(chunk, chunk + n, '\n');
    writer.join();
    if (lines == 0) std::abort();
  });

  // The state machine, the lock, the merge and the emit, on lines already split.
  std::vector<std::string> lines;
  // Splits on '\n' without keeping the newline. Every line of sample_output ends in one, so
  // nothing is dropped; text after a final newline would be lost.
  for (std::size_t at = 0, nl; (nl = bytes.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(bytes.substr(at, nl - at));
  // With true, every merge asks to emit. With false, only lines whose effect asks for it do, and
  // the merger's own throttle applies (300 ms in the printed label).
  auto state_machine = [&](bool emit_every_line) {
    return best_seconds(5, [&] {
      // State and merger are made fresh in each run, so all five runs start from the same point
      // and the best one is comparable.
      workers::ProgressState s = workers::initial_state(workers::Branch::engine, 0);
      workers::ProgressMerger merger(*host, std::chrono::steady_clock::now());
      for (const auto& line : lines) {
        auto effect = workers::handle_line(s, job, workers::Branch::engine, line);
        if (effect.merge) merger.merge(s, effect.emit_now || emit_every_line);
      }
    });
  };
  const double throttled = state_machine(false);
  // The counter is read just before the every-line runs; the difference divided by their five runs
  // gives the emits of one run.
  const std::uint64_t emits_before = shell->emitted;
  const double every_line = state_machine(true);
  const double emits_per_run = static_cast<double>(shell->emitted - emits_before) / 5;

  // The whole road: pipe, reader thread, line channel, state machine, lock, merge and emit.
  const double pipeline = best_seconds(5, [&] {
    std::thread writer;
    auto fd = pipe_of(bytes, writer);
    auto channel = workers::make_line_channel();
    std::thread reader(workers::read_output_lines, std::move(channel.sender), std::move(fd));
    workers::ProgressState s = workers::initial_state(workers::Branch::engine, 0);
    workers::ProgressMerger merger(*host, std::chrono::steady_clock::now());
    std::string line;
    // Ends when the receiver gives anything but a line: the channel closing after EOF, or nothing
    // arriving within 5 s.
    while (channel.receiver.receive(line, std::chrono::seconds(5)) == workers::LineReceiver::Result::line) {
      auto effect = workers::handle_line(s, job, workers::Branch::engine, line);
      if (effect.merge) merger.merge(s, effect.emit_now);
    }
    // The reader is joined first, as its end is what closed the channel. The writer has already
    // closed its end by then.
    reader.join();
    writer.join();
  });

  std::printf("engine output: %.0f lines, %.1f MiB\n", line_count, bytes.size() / 1048576.0);
  std::printf("  plain read through a pipe              %12.0f lines/s  (%.1f ms)\n", line_count / plain, plain * 1e3);
  std::printf("  state machine + lock + merge (300 ms)  %12.0f lines/s  (%.1f ms)\n", line_count / throttled,
              throttled * 1e3);
  std::printf("  same, emitting every merged line       %12.0f lines/s  (%.1f ms, %.0f emits)\n",
              line_count / every_line, every_line * 1e3, emits_per_run);
  std::printf("  pipe + reader + channel + all of it    %12.0f lines/s  (%.1f ms)\n", line_count / pipeline,
              pipeline * 1e3);
  // This overload throws on failure rather than reporting through an error code.
  std::filesystem::remove_all(dir);
  return 0;
}
