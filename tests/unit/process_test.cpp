#include "platform/os/process.h"
#include "platform/os/child_watchdog.h"
#include "platform/os/own_environment.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/waiting.h"

namespace os = kivo::platform::os;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kivo::testing::eventually;
using kivo::testing::process_gone;

namespace {

os::Command shell(std::string script) {
  os::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.stdout_to = os::Output::pipe;
  c.stderr_to = os::Output::pipe;
  return c;
}


class ProcessTest : public ::testing::Test {
 protected:
  // Waits for a background process to write its pid into `file`.
  pid_t pid_from(const fs::path& file) {
    pid_t pid = 0;
    eventually([&] {
      std::ifstream in(file);
      return static_cast<bool>(in >> pid) && pid > 0;
    });
    return pid;
  }

  kivo::testing::TempDir temp_;
  const fs::path& dir_ = temp_.path();
};

TEST_F(ProcessTest, MissingProgramGivesTheSystemMessage) {
  for (const char* program : {"/nonexistent/kivo-no-such-program", "kivo-no-such-program"}) {
    os::Command c;
    c.program = program;
    auto child = os::spawn(c);
    ASSERT_FALSE(child) << program;
    EXPECT_EQ(child.error(), "No such file or directory") << program;
  }
}

TEST_F(ProcessTest, NotExecutableFileIsRefused) {
  fs::path file = dir_ / "plain";
  kivo::testing::write_file(file, "data");
  os::Command c;
  c.program = file;
  auto child = os::spawn(c);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "Permission denied");
}

TEST_F(ProcessTest, ArgumentsEnvironmentAndFolderReachTheChild) {
  ::setenv("KIVO_TEST_REMOVED", "still here", 1);
  os::Command c = shell(R"sh(printf '%s|%s|%s|%s|' "$1" "$KIVO_TEST_SET" "${KIVO_TEST_REMOVED-unset}" "$(pwd)"; cat)sh");
  c.args.push_back("argv0");
  c.args.push_back("one arg with 'quotes' and $HOME");
  c.env["KIVO_TEST_SET"] = "value";
  c.env["KIVO_TEST_REMOVED"] = std::nullopt;
  c.cwd = dir_;
  auto child = os::spawn(c);
  ::unsetenv("KIVO_TEST_REMOVED");
  ASSERT_TRUE(child) << child.error();
  // stdin is /dev/null, so cat ends at once.
  EXPECT_EQ(os::read_all(child->take_stdout()),
            "one arg with 'quotes' and $HOME|value|unset|" + fs::canonical(dir_).string() + "|");
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(ProcessTest, NicenessIsAddedToThisProgramsPriority) {
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  auto c = shell("nice");
  c.niceness = 3;
  auto child = os::spawn(c);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(os::read_all(child->take_stdout()), std::to_string(std::min(own + 3, 19)) + "\n");
  EXPECT_EQ(child->wait().value_or(-1), 0);
}

// The program's own variables (its web view's font configuration) stay with it: a child gets what
// the program was given, unless the command sets the variable itself.
TEST_F(ProcessTest, TheProgramsOwnVariablesAreNotInherited) {
  ::setenv("KIVO_TEST_OWN_GIVEN", "given", 1);
  os::set_own_variable("KIVO_TEST_OWN_GIVEN", "ours");
  os::set_own_variable("KIVO_TEST_OWN_NEW", "ours");
  os::set_own_variable("KIVO_TEST_OWN_SET", "ours");
  EXPECT_STREQ(std::getenv("KIVO_TEST_OWN_GIVEN"), "ours");
  os::Command c = shell(R"sh(printf '%s|%s|%s' "$KIVO_TEST_OWN_GIVEN" "${KIVO_TEST_OWN_NEW-unset}" "$KIVO_TEST_OWN_SET")sh");
  c.env["KIVO_TEST_OWN_SET"] = "set";
  auto child = os::spawn(c);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(os::read_all(child->take_stdout()), "given|unset|set");
  EXPECT_EQ(child->wait(), 0);
  ::unsetenv("KIVO_TEST_OWN_GIVEN");
  ::unsetenv("KIVO_TEST_OWN_NEW");
  ::unsetenv("KIVO_TEST_OWN_SET");
}

TEST_F(ProcessTest, ATerminalGivesTheProgramAWideRawScreenAndAllItWrote) {
  // A program sees a terminal on stdout only; its bytes arrive unchanged (no "\r\n" for "\n") and,
  // however much it wrote just before it ended, all of it is read.
  os::Command c = shell(R"sh([ -t 1 ] && printf 'tty '; [ -t 2 ] || printf 'pipe' >&2; stty size <&1; printf 'a\nb|'; head -c 300000 /dev/zero | tr '\0' x)sh");
  c.stdout_to = os::Output::terminal;
  auto child = os::spawn(c);
  ASSERT_TRUE(child) << child.error();
  std::string err;
  std::thread errors([&, fd = child->take_stderr()]() mutable { err = os::read_all(std::move(fd)); });
  const std::string out = os::read_all(child->take_stdout());
  errors.join();
  EXPECT_EQ(child->wait().value_or(-1), 0);
  EXPECT_EQ(err, "pipe");
  const std::string head = "tty 24 400\na\nb|";
  ASSERT_EQ(out.substr(0, head.size()), head);
  EXPECT_EQ(out.size(), head.size() + 300000);
  EXPECT_EQ(out.find_first_not_of('x', head.size()), std::string::npos);
}

TEST_F(ProcessTest, MissingWorkingFolderIsAStartError) {
  os::Command c = shell("true");
  c.cwd = dir_ / "missing";
  auto child = os::spawn(c);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().find("No such file or directory"), std::string::npos);
}

TEST_F(ProcessTest, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 128 + SIGKILL}, {"kill -TERM $$", 128 + SIGTERM}};
  for (const auto& tc : cases) {
    auto child = os::spawn(shell(tc.script));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait(), tc.code) << tc.script;
    // Asking again gives the same answer without touching the (reaped) pid.
    EXPECT_EQ(child->try_wait().value_or(std::nullopt), std::optional<int>(tc.code)) << tc.script;
  }
}

// A start must not make the program's memory copy-on-write (as a fork does): on a long list every
// page written after each engine start would fault once more.
TEST_F(ProcessTest, StartingAProgramLeavesThisProgramsMemoryWritable) {
  std::vector<char> memory(32u << 20);
  const auto write_all = [&memory](char value) {
    for (std::size_t i = 0; i < memory.size(); i += 4096) memory[i] = value;
  };
  const auto faults = [] {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
  };
  write_all(1);  // in place before the start
  auto child = os::spawn(shell("exit 0"));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), 0);
  const long before = faults();
  write_all(2);
  // The 32 MiB are 8,192 pages: after a fork each would fault; a few stray ones are allowed.
  EXPECT_LT(faults() - before, 200);
}

TEST_F(ProcessTest, TryWaitReportsRunningUntilTheEnd) {
  // The child ends once the test lets it, not after a time the test may take longer than.
  const fs::path go = dir_ / "go";
  auto child = os::spawn(shell("while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done"));
  ASSERT_TRUE(child);
  auto first = child->try_wait();
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  kivo::testing::write_file(go, "");
  EXPECT_TRUE(eventually([&] {
    auto s = child->try_wait();
    return s && *s;
  }));
}

TEST_F(ProcessTest, OnlyTheStandardStreamsAreInherited) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  auto child = os::spawn(shell("if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo open; else echo closed; fi"));
  ::close(leaked);
  ASSERT_TRUE(child);
  EXPECT_EQ(os::read_all(child->take_stdout()), "closed\n");
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(ProcessTest, SigpipeInTheChildIsDefaultAgain) {
  // This process ignores SIGPIPE; a child writing into a closed pipe must still die of it.
  auto yes = os::spawn(shell("exec yes"));
  ASSERT_TRUE(yes);
  yes->take_stdout();  // closes the read end
  EXPECT_EQ(yes->wait(), 128 + SIGPIPE);
}

TEST_F(ProcessTest, NoChildOutlivesItsGroupLeader) {
  // Killed from outside, or ended on its own leaving a child behind: either way the child goes too.
  struct Case {
    const char* name;
    const char* tail;
    bool kill;
    int code;
  } cases[] = {{"killed", "; wait", true, 128 + SIGKILL}, {"left behind", "", false, 0}};
  for (const auto& tc : cases) {
    fs::path pid_file = dir_ / tc.name;
    auto child = os::spawn(shell("sleep 30 & echo $! > '" + pid_file.string() + "'" + tc.tail));
    ASSERT_TRUE(child);
    pid_t grandchild = pid_from(pid_file);
    ASSERT_GT(grandchild, 0) << tc.name;
    if (tc.kill) os::kill_tree(child->pid());
    EXPECT_EQ(child->wait(), tc.code) << tc.name;
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); })) << tc.name;
  }
}

TEST_F(ProcessTest, KillTreeLeavesOtherProcessesAlone) {
  auto child = os::spawn(shell("exit 0"));
  ASSERT_TRUE(child);
  std::uint32_t reaped = child->pid();
  ASSERT_EQ(child->wait(), 0);
  // Neither a reaped child, nor this process, nor init is ours to kill.
  os::kill_tree(reaped);
  os::kill_tree(static_cast<std::uint32_t>(::getpid()));
  os::kill_tree(1);
  os::kill_tree(0);
  os::kill_tree(0xFFFFFFFFu);
  SUCCEED();
}

// Programs that, asked to end, save their work to the file named by $0 (a polite stop's cases).
struct Savers {
  // Takes 0.3 s to save (sh runs the trap once its current sleep is over), as aria2c writes its
  // control file.
  std::string saving;
  // The engine ends at once; its aria2c, in its group, must still be let finish.
  std::string under_a_leader_that_ends_at_once;
  // Saves nothing and goes on.
  std::string deaf = "trap '' TERM; touch \"$0.ready\"; while :; do sleep 0.05; done";
};

class PoliteStopTest : public ProcessTest {
 protected:
  using Clock = std::chrono::steady_clock;

  PoliteStopTest() {
    const fs::path saver = dir_ / "saver.sh";
    std::ofstream out(saver);
    out << "trap 'sleep 0.3; echo saved > \"$1\"; exit 7' TERM\ntouch \"$1.ready\"\n"
           "while :; do sleep 0.05; done\n";
    programs.saving = "exec sh '" + saver.string() + "' \"$0\"";
    programs.under_a_leader_that_ends_at_once = "sh '" + saver.string() + "' \"$0\" & wait";
  }

  // Starts `script` with $0 the file it saves to, once it is ready to be asked; its output is
  // piped, or with `unread` goes nowhere.
  std::optional<os::Child> start(const std::string& script, const fs::path& saved, bool polite, bool unread = false) {
    os::Command c = shell(script);
    if (unread) c.stdout_to = c.stderr_to = os::Output::null;
    c.args.push_back(saved.string());
    c.stop_politely = polite;
    auto child = os::spawn(c);
    if (!child) return std::nullopt;
    if (!eventually([&] { return fs::exists(saved.string() + ".ready"); })) return std::nullopt;
    return std::move(*child);
  }

  // The owner of a child, on a thread of its own: either it follows the child as the download
  // worker does (its output read to the end while it asks every `poll` whether the child has
  // ended, then the wait) or it only waits. `code` and `ended` are set when it has reaped it.
  struct Owner {
    std::optional<int> code;
    Clock::time_point ended;
    std::thread thread;

    Owner(os::Child& child, std::optional<std::chrono::milliseconds> poll) {
      thread = std::thread([this, &child, poll] {
        if (poll) {
          std::atomic<bool> output_ended = false;
          std::thread reader([&output_ended, out = child.take_stdout(), err = child.take_stderr()]() mutable {
            os::read_all(std::move(out));
            os::read_all(std::move(err));
            output_ended = true;
          });
          while (!output_ended) {
            (void)child.try_wait();
            std::this_thread::sleep_for(*poll);
          }
          reader.join();
        }
        if (auto end = child.wait()) code = *end;
        ended = Clock::now();
      });
    }
    ~Owner() { join(); }
    void join() {
      if (thread.joinable()) thread.join();
    }
  };

  Savers programs;
};

TEST_F(PoliteStopTest, TheAskReturnsAtOnceAndTheOwnerEndsTheGroupInTime) {
  const auto kPolling = std::optional(100ms);
  const std::optional<std::chrono::milliseconds> kOnlyWaiting;
  struct Case {
    const char* name;
    std::string script;
    bool polite;
    std::optional<std::chrono::milliseconds> owner_poll;
    bool saved;
    int code;
    std::chrono::milliseconds at_least, at_most;  // from the ask to the owner's reaping
  } cases[] = {
      {"asked, it saves", programs.saving, true, kPolling, true, 7, 0ms, 2500ms},
      {"asked, it saves, its owner only waiting", programs.saving, true, kOnlyWaiting, true, 7, 0ms, 2500ms},
      {"under a leader that ends at once", programs.under_a_leader_that_ends_at_once, true, kPolling, true,
       128 + SIGTERM, 0ms, 2500ms},
      {"one that does not listen", programs.deaf, true, kPolling, false, 128 + SIGKILL, os::kStopGrace - 100ms,
       os::kStopGrace + 2000ms},
      {"one that does not listen, its owner only waiting", programs.deaf, true, kOnlyWaiting, false, 128 + SIGKILL,
       os::kStopGrace - 100ms, os::kStopGrace + 2000ms},
      {"any other program is killed at once", programs.saving, false, kPolling, false, 128 + SIGKILL, 0ms, 1000ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const fs::path saved = dir_ / (std::string(tc.name) + ".saved");
    auto child = start(tc.script, saved, tc.polite);
    ASSERT_TRUE(child);
    Owner owner(*child, tc.owner_poll);
    const auto asked = Clock::now();
    os::kill_tree(child->pid());
    // The ask never waits for the group: a pause on the main thread must not hold up the window.
    EXPECT_LT(Clock::now() - asked, 300ms);
    owner.join();
    EXPECT_EQ(owner.code, tc.code);
    EXPECT_EQ(fs::exists(saved), tc.saved);
    EXPECT_GE(owner.ended - asked, tc.at_least);
    EXPECT_LE(owner.ended - asked, tc.at_most);
  }
}

TEST_F(PoliteStopTest, QuittingWaitsUntilEachAskedGroupHasSavedOrIsKilled) {
  // Two downloads at a quit: both asked at once, and the wait is over only when both have saved.
  const fs::path first = dir_ / "first.saved", second = dir_ / "second.saved";
  auto a = start(programs.saving, first, true);
  auto b = start(programs.under_a_leader_that_ends_at_once, second, true);
  ASSERT_TRUE(a && b);
  {
    Owner owner_a(*a, 100ms), owner_b(*b, 100ms);
    const auto asked = Clock::now();
    const std::uint32_t pids[] = {a->pid(), b->pid()};
    os::kill_trees_and_wait(pids);
    EXPECT_LT(Clock::now() - asked, 2500ms);
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
  }

  // One that does not listen, whose owner is not looking: the wait ends it itself, in time.
  auto deaf = start(programs.deaf, dir_ / "deaf.saved", true);
  ASSERT_TRUE(deaf);
  const auto asked = Clock::now();
  const std::uint32_t pid = deaf->pid();
  os::kill_trees_and_wait(std::span(&pid, 1));
  EXPECT_GE(Clock::now() - asked, os::kStopGrace - 100ms);
  EXPECT_LE(Clock::now() - asked, os::kStopGrace + 1000ms);
  EXPECT_EQ(deaf->wait(), 128 + SIGKILL);
}

// A program killed outright (kill -9, a crash, the out-of-memory killer) ends its children as
// its own stop would: a polite one is asked and given the grace, any other is killed at once. The
// program is a fork of this test with a watchdog of its own.
TEST_F(PoliteStopTest, AProgramKilledOutrightAsksItsPoliteChildrenAndKillsTheRest) {
  struct Case {
    const char* name;
    std::string script;
    bool polite;
    bool saved;
    std::chrono::milliseconds at_least, at_most;  // from the program's end to the child's
  } cases[] = {
      {"asked, it saves", programs.saving, true, true, 0ms, 2500ms},
      {"under a leader that ends at once", programs.under_a_leader_that_ends_at_once, true, true, 0ms, 2500ms},
      {"one that does not listen", programs.deaf, true, false, os::kStopGrace - 100ms, os::kStopGrace + 1000ms},
      {"any other program is killed at once", programs.saving, false, false, 0ms, 1000ms},
  };
  auto saved_file = [&](const Case& tc) { return dir_ / (std::string(tc.name) + ".saved"); };
  const fs::path pids_file = dir_ / "pids";
  const pid_t program = ::fork();
  if (program == 0) {
    os::start_child_watchdog();
    std::vector<os::Child> children;
    std::string pids;
    for (const auto& tc : cases) {
      // Once the program is gone nobody reads what its children write: a shell dies of telling so
      // (aria2c and the engine do not, they ignore SIGPIPE).
      auto child = start(tc.script, saved_file(tc), tc.polite, true);
      if (!child) ::_exit(1);
      pids += std::to_string(child->pid()) + " ";
      children.push_back(std::move(*child));
    }
    std::ofstream(dir_ / "pids.tmp") << pids;
    fs::rename(dir_ / "pids.tmp", pids_file);
    for (;;) ::pause();
  }
  ASSERT_GT(program, 0);
  std::vector<pid_t> pids;
  const bool started = eventually(
      [&] {
        std::ifstream in(pids_file);
        pids.clear();
        for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
        return pids.size() == std::size(cases);
      },
      20s);
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  const auto killed = Clock::now();
  ASSERT_TRUE(started) << "the program did not start its children";

  std::vector<std::optional<Clock::duration>> ended(pids.size());
  eventually(
      [&] {
        for (std::size_t i = 0; i < pids.size(); ++i)
          if (!ended[i] && process_gone(pids[i])) ended[i] = Clock::now() - killed;
        return std::ranges::all_of(ended, [](const auto& e) { return e.has_value(); });
      },
      os::kStopGrace + 5s);
  for (std::size_t i = 0; i < pids.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(ended[i]) << "it outlived the program";
    EXPECT_GE(*ended[i], tc.at_least);
    EXPECT_LE(*ended[i], tc.at_most);
    // Its own child (the saver under a leader) may still be at it once the leader has ended.
    if (tc.saved) {
      EXPECT_TRUE(eventually([&] { return fs::exists(saved_file(tc)); }, 2500ms));
    } else {
      EXPECT_FALSE(fs::exists(saved_file(tc)));
    }
  }
}

TEST_F(ProcessTest, DroppingAChildKillsAndReapsIt) {
  fs::path pid_file = dir_ / "leader";
  pid_t leader = 0;
  {
    auto child = os::spawn(shell("echo $$ > '" + pid_file.string() + "'; sleep 30"));
    ASSERT_TRUE(child);
    leader = pid_from(pid_file);
  }
  ASSERT_GT(leader, 0);
  EXPECT_TRUE(process_gone(leader));
}

}  // namespace
