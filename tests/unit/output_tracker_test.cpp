// Following a child's output: the line channel and its readers, the throttled merge, and which
// reported file may become the result.
#include "workers/output_tracker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "queue/run_outcome.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace kivo::workers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Everything the readers of one pipe send, written in `chunks` with pauses between them.
std::vector<std::string> lines_read(const std::vector<std::string>& chunks) {
  // O_CLOEXEC closes both ends in any program exec'd while they are open, so only the two threads
  // here hold the pipe.
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto channel = make_line_channel();
  // The reader thread gets the read end and the only sender, so the channel reports closed once
  // the reader has seen end of stream and returned.
  std::thread reader(read_output_lines, std::move(channel.sender), platform::os::UniqueFd(fds[0]));
  // Each chunk is written on its own with a pause, so lines can arrive split across reads. Closing
  // the write end is what ends the reader.
  std::thread writer([&] {
    for (const auto& c : chunks) {
      EXPECT_EQ(::write(fds[1], c.data(), c.size()), static_cast<ssize_t>(c.size()));
      std::this_thread::sleep_for(2ms);
    }
    ::close(fds[1]);
  });
  std::vector<std::string> lines;
  std::string line;
  // The 5 s limit keeps a stuck reader from hanging the test. A timeout fails the expectation
  // below and ends the loop.
  for (;;) {
    auto got = channel.receiver.receive(line, 5s);
    if (got == LineReceiver::Result::closed) break;
    EXPECT_EQ(got, LineReceiver::Result::line);
    if (got != LineReceiver::Result::line) break;
    lines.push_back(line);
  }
  // The writer has already closed its end and the reader has dropped its sender, so both joins
  // return at once.
  writer.join();
  reader.join();
  return lines;
}

TEST(LineChannelTest, ReadersSplitAtEveryLineEndAndKeepTheRest) {
  const std::string big(20000, 'x');
  // Traced: "\r\n" and a lone '\r' each end a line, and blank or whitespace-only lines send
  // nothing, giving "a", "b", "c". "\t d" joins "e \xff" across chunks, loses its leading
  // whitespace, keeps the inner space, and has the invalid byte replaced by U+FFFD. The 9000 +
  // 11000 halves make one 20000-byte line. "last" has no line end but is still sent at end of
  // stream.
  EXPECT_EQ(lines_read({"a\r\nb\rc\n\n  \n", "\t d", "e \xff\n", big.substr(0, 9000), big.substr(9000), "\nlast"}),
            (std::vector<std::string>{"a", "b", "c", "de \uFFFD", big, "last"}));
}

// Every line the reader of `fd` sends until the stream ends.
std::vector<std::string> lines_of(platform::os::UniqueFd fd) {
  // Unlike lines_read, this stops at the first result that is not a line and does not check which
  // one it was.
  auto channel = make_line_channel();
  std::thread reader(read_output_lines, std::move(channel.sender), std::move(fd));
  std::vector<std::string> lines;
  std::string line;
  while (channel.receiver.receive(line, 10s) == LineReceiver::Result::line) lines.push_back(line);
  reader.join();
  return lines;
}

// The leading "\r" ends an empty line and "    " is whitespace only, so neither is sent. The
// coloured readout ends at "\r\n", and the last line is sent at end of stream.
TEST(LineChannelTest, ATerminalsLinesLoseTheirColoursAPipesKeepThem) {
  // aria2c's readout as it draws it on a terminal: blanked with spaces, redrawn after '\r', coloured.
  const std::string drawn =
      "\r    \r\x1b[35m[\x1b[0m#d181e4 640KiB/4.0MiB\x1b[36m(15%)\x1b[0m CN:1 DL:\x1b[32m615KiB\x1b[0m "
      "ETA:\x1b[33m5s\x1b[0m\x1b[35m]\x1b[0m\x1b[0m\r\nd181e4|\x1b[1;32mOK\x1b[0m  |/tmp/f.bin";
  const std::vector<std::string> want = {"[#d181e4 640KiB/4.0MiB(15%) CN:1 DL:615KiB ETA:5s]", "d181e4|OK  |/tmp/f.bin"};
  // printf "%s" passes the escape bytes through untouched, so the reader sees exactly what a
  // terminal would be sent.
  platform::os::Command c{.program = "/usr/bin/printf", .args = {"%s", drawn}, .stdout_to = platform::os::Output::terminal};
  auto child = platform::os::spawn(c);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(lines_of(child->take_stdout()), want);
  // value_or(-1) turns a failed wait into a mismatch rather than an exception.
  EXPECT_EQ(child->wait().value_or(-1), 0);

  // The same kind of escapes read from a pipe through lines_read reach the receiver unchanged.
  EXPECT_EQ(lines_read({"\x1b[1mbold\x1b[0m\n"}), std::vector<std::string>{"\x1b[1mbold\x1b[0m"});
}

TEST(LineChannelTest, TerminalControlSequencesAreRemoved) {
  // Covered: CSI sequences with parameters or a private marker, OSC ended by BEL or by ESC '\',
  // and two-byte escapes. Sequences cut off at the end of the line are dropped too. The literal is
  // split after "\x1b" because "\x1b7" would be read as a single hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"plain [#1 2/3]", "plain [#1 2/3]"},
      {"\x1b[0ma\x1b[1;32mb\x1b[0m", "ab"},
      {"\x1b[2Kline\x1b[?25h", "line"},
      {"\x1b]0;title\aafter", "after"},
      {"\x1b]0;title\x1b\\after", "after"},
      {"\x1b(Bx\x1b" "7y", "xy"},
      {"cut \x1b[3", "cut "},
      {"end\x1b", "end"},
  };
  for (auto [in, want] : cases) {
    std::string line = in;
    // The line is changed in place.
    strip_terminal_controls(line);
    EXPECT_EQ(line, want) << in;
  }
}

TEST(LineChannelTest, TwoSendersCloseTheChannelOnlyWhenBothAreGone) {
  auto channel = make_line_channel();
  // another() adds a second sender on the same channel.
  auto second = channel.sender.another();
  EXPECT_TRUE(channel.sender.send("one"));
  { auto gone = std::move(channel.sender); }
  std::string line;
  EXPECT_EQ(channel.receiver.receive(line, 1s), LineReceiver::Result::line);
  EXPECT_EQ(line, "one");
  // One sender is still alive, so an empty channel times out rather than reporting closed.
  EXPECT_EQ(channel.receiver.receive(line, 10ms), LineReceiver::Result::timeout);
  { auto gone = std::move(second); }
  EXPECT_EQ(channel.receiver.receive(line, 1s), LineReceiver::Result::closed);
}

TEST(LineChannelTest, SendingFailsOnceTheReceiverIsGone) {
  auto channel = make_line_channel();
  { auto gone = std::move(channel.receiver); }
  std::string buffer = "  text ";
  // The send fails because the receiver is gone, yet the buffer is still emptied.
  EXPECT_FALSE(send_output_line(channel.sender, buffer));
  EXPECT_TRUE(buffer.empty());
  buffer = " \t ";
  // This returns true although the receiver is gone, since nothing reaches the channel.
  EXPECT_TRUE(send_output_line(channel.sender, buffer)) << "a blank line is not sent at all";
}

class MergerTest : public ::testing::Test {
 protected:
  // Folders and files live in the temp dir, events go to the recording shell, and the list starts
  // with one running job, "m1".
  MergerTest() {
    manager = queue::new_download_manager(shell, dir / "bin", dir.path(), settings::Settings{}, dir / "settings.json");
    queue::Job j;
    j.id = "m1";
    j.status = queue::JobStatus::running;
    manager->with_jobs([&](queue::JobQueue& q) { q.jobs.push_back(j); });
  }
  // Counts "job" events the shell has recorded so far.
  std::size_t emitted() const { return shell->events_named("job").size(); }
  // A save has put the list where a restart finds it: the journal, or jobs.json once the saver
  // has folded the journal into it (it may, at any moment after the save returns).
  bool saved() const {
    return !testing::read_file(dir / "jobs.journal").empty() || fs::exists(dir / "jobs.json");
  }
  // The run of job `id`, as the pump would have started it.
  std::shared_ptr<queue::RunHost> run_of(const std::string& id) {
    // The run's stop is taken from a default RunningEntry.
    return queue::open_run(manager, queue::Job{.id = id}, queue::RunningEntry{}.stop);
  }

  kivo::testing::TempDir dir;
  std::shared_ptr<platform::fake::RecordingShell> shell = std::make_shared<platform::fake::RecordingShell>();
  std::shared_ptr<queue::DownloadManager> manager;
};

TEST_F(MergerTest, ProgressShowsOnTheSharedBeatATitleOrPhaseAtOnceAndSavesEvery10S) {
  const auto t0 = ProgressMerger::beat_at_or_after(ProgressMerger::Clock::now());
  auto run = run_of("m1");
  ProgressMerger merger(*run, t0);
  ProgressState s = initial_state(Branch::engine, 0);
  s.stage = "Downloading";

  enum class Op { merge, merge_now, due };
  struct Step {
    std::chrono::milliseconds at;
    Op op;
    std::size_t events_after;
    std::chrono::milliseconds wait_after;  // wait_limit(200 ms) right after the step
    bool saved_after = false;
  } steps[] = {
      {0ms, Op::merge, 1, 200ms},          // the first merge shows at once; its next beat is 300
      {100ms, Op::merge, 1, 200ms},        // held for the beat at 300
      {200ms, Op::merge_now, 2, 200ms},    // a title or a phase change; the next beat is 600
      {450ms, Op::merge, 2, 150ms},        // held for 600
      {599ms, Op::due, 2, 1ms},
      {601ms, Op::due, 3, 200ms},          // shown for the beat at 600, a moment late
      {700ms, Op::merge, 3, 200ms},        // held for 900
      {902ms, Op::merge, 4, 200ms},        // its line came just after the beat: shown for 900
      {1500ms, Op::merge, 5, 200ms},       // nothing waited: shown at once, the next beat is 1800
      {1700ms, Op::merge, 5, 100ms},
      {10001ms, Op::merge, 6, 200ms, true},  // more than 10 s after the child's start
  };
  // Progress rises by one each step, whether or not the step merges. The fourth emit, at 902 ms,
  // is the eighth step's, so it carries 8. The last merge leaves 11 in the job.
  double progress = 0;
  for (const auto& step : steps) {
    // Failures are tagged with the step's offset in milliseconds.
    SCOPED_TRACE(step.at.count());
    const auto now = t0 + step.at;
    s.progress = progress += 1;
    if (step.op == Op::due) merger.emit_due(now);
    else merger.merge(s, step.op == Op::merge_now, now);
    EXPECT_EQ(emitted(), step.events_after);
    // wait_limit gives the limit, or less when a held merge's beat comes sooner: 600 - 450 = 150
    // ms, 600 - 599 = 1 ms, 1800 - 1700 = 100 ms.
    EXPECT_EQ(merger.wait_limit(200ms, now), step.wait_after);
    // Emits alone never save: nothing is saved until the step past 10 s.
    EXPECT_EQ(saved(), step.saved_after);
  }
  auto job = queue::get_job(*manager, "m1");
  EXPECT_EQ(job->stage, "Downloading");
  EXPECT_EQ(job->progress, progress);
  // What an emit carries is the job as merged so far.
  const auto fourth = shell->events_named("job")[3].payload;
  EXPECT_NE(fourth.find("\"progress\":8"), std::string::npos) << fourth;
}

TEST(MergerBeatTest, BeatsAreTheSteadyClocksMultiplesOf300Ms) {
  using Clock = ProgressMerger::Clock;
  // 3000 ms after the clock's epoch is a multiple of 300, so it is a beat itself.
  const Clock::time_point beat{std::chrono::milliseconds(3000)};
  struct {
    std::chrono::milliseconds offset;
    std::chrono::milliseconds before, after;
  } cases[] = {{0ms, 0ms, 0ms}, {1ms, 0ms, 300ms}, {299ms, 0ms, 300ms}, {300ms, 300ms, 300ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset.count());
    // Beat math: at_or_before rounds down and at_or_after rounds up to a 300 ms multiple, so 3299
    // gives 3000 and 3300, while 3300 gives itself both ways.
    EXPECT_EQ(ProgressMerger::beat_at_or_before(beat + c.offset), beat + c.before);
    EXPECT_EQ(ProgressMerger::beat_at_or_after(beat + c.offset), beat + c.after);
  }
}

TEST_F(MergerTest, AJobNoLongerListedIsNotEmittedButSavesGoOn) {
  const auto t0 = ProgressMerger::Clock::now();
  auto run = run_of("gone");
  ProgressMerger merger(*run, t0);
  // This is a title or phase change 11 s after the start. Nothing is emitted, since no job has the
  // id "gone", yet the list is saved.
  merger.merge(initial_state(Branch::engine, 0), true, t0 + 11s);
  EXPECT_EQ(emitted(), 0u);
  EXPECT_TRUE(saved());
}

TEST_F(MergerTest, TheJobIsFoundAgainAfterTheListMoves) {
  const auto t0 = ProgressMerger::Clock::now();
  manager->with_jobs([](queue::JobQueue& q) {
    // Traced: the list becomes [a, m1, b], so b is at index 2.
    q.jobs.insert(0, queue::Job{.id = "a"});
    q.jobs.push_back(queue::Job{.id = "b"});
  });
  auto run = run_of("b");
  ProgressMerger merger(*run, t0);
  ProgressState s = initial_state(Branch::engine, 0);
  s.progress = 10;
  merger.merge(s, false, t0);
  manager->with_jobs([](queue::JobQueue& q) {
    (void)q.jobs.take(0);
    q.jobs.push_back(queue::Job{.id = "c"});  // now where b was
  });
  s.progress = 20;
  merger.merge(s, true, t0 + 1ms);
  EXPECT_EQ(queue::get_job(*manager, "b")->progress, 20);
  EXPECT_EQ(queue::get_job(*manager, "c")->progress, 0);
  // One emit comes from the first merge, shown at once, and one from the title or phase merge.
  ASSERT_EQ(emitted(), 2u);
  EXPECT_NE(shell->events_named("job").back().payload.find("\"b\""), std::string::npos);
}

// Only an existing regular file inside the job's temp folder counts, even in a subfolder. Excluded
// are escapes through "..", files outside, a sibling whose name only starts like the folder, a
// symlink to a real file, the folder itself, missing files, a bare name and no report at all.
TEST(ResultFileTest, OnlyRegularFilesInsideTheJobsFolderCount) {
  kivo::testing::TempDir dir;
  const fs::path temp = dir / ".kivo-temp" / "j1";
  kivo::testing::write_file(temp / "Clip.mp4", "x");
  kivo::testing::write_file(temp / "sub" / "Part.mp4", "x");
  kivo::testing::write_file(dir / ".kivo-temp" / "j10" / "Other.mp4", "x");
  kivo::testing::write_file(dir / "secret.txt", "x");
  fs::create_symlink(dir / "secret.txt", temp / "link.mp4");

  struct Case {
    std::optional<std::string> reported;
    std::optional<fs::path> result;
  } cases[] = {
      {(temp / "Clip.mp4").string(), temp / "Clip.mp4"},
      {(temp / "sub" / "Part.mp4").string(), temp / "sub" / "Part.mp4"},
      {(temp / ".." / ".." / "secret.txt").string(), std::nullopt},
      {(dir / "secret.txt").string(), std::nullopt},
      {(dir / ".kivo-temp" / "j10" / "Other.mp4").string(), std::nullopt},  // a neighbour sharing the prefix
      {(temp / "link.mp4").string(), std::nullopt},
      {temp.string(), std::nullopt},
      {(temp / "missing.mp4").string(), std::nullopt},
      {"Clip.mp4", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reported.value_or("(none)"));
    // Results are compared in weakly_canonical form, so a reported file comes back resolved.
    EXPECT_EQ(engine_result_file(tc.reported, temp),
              tc.result ? std::optional(fs::weakly_canonical(*tc.result)) : std::nullopt);
  }
}

TEST(ResultFileTest, HostedFileNeedsItsControlFileGone) {
  kivo::testing::TempDir dir;
  const fs::path file = dir / "setup.exe";
  // A file that does not exist yet is no result.
  EXPECT_EQ(hosted_result_file(file), std::nullopt);
  kivo::testing::write_file(file, "x");
  kivo::testing::write_file(dir / "setup.exe.aria2", "x");
  // The file exists, but its ".aria2" control file beside it still blocks it.
  EXPECT_EQ(hosted_result_file(file), std::nullopt);
  fs::remove(dir / "setup.exe.aria2");
  // The path comes back exactly as given.
  EXPECT_EQ(hosted_result_file(file), file);
}

}  // namespace
}  // namespace kivo::workers
