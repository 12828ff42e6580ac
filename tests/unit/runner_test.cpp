/*
 * Runs real /bin/sh children through run_with_timeout and checks five things: start failures, both
 * captured streams with the exit status, repair of invalid UTF-8, draining two large streams at
 * once, and killing a child together with its own children at the time limit. engine_search_path
 * and ytdlp_command are tested together. A fake engine script reports its environment, its
 * arguments and a companion tool's output back on its streams. Each fixture test gets a fresh
 * temporary folder in dir_.
 */
#include "programs/runner.h"

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "programs/engine_command.h"
#include "support/temp_dir.h"

namespace os = kivo::platform::os;
namespace fs = std::filesystem;
using namespace kivo::programs;
using namespace std::chrono_literals;

namespace {

// Wraps a script in a /bin/sh -c command built on hidden_command, so each test describes its child
// as one shell line.
os::Command shell(std::string script) {
  os::Command c = hidden_command("/bin/sh");
  c.args = {"-c", std::move(script)};
  return c;
}

// temp_ is declared before dir_, so dir_ binds to the path of an already built TempDir; swapping
// the two fields would bind it to an unconstructed object.
class RunnerTest : public ::testing::Test {
 protected:
  // Writes a script that can run directly: the shebang names the shell, and owner_all replaces the
  // permissions with read, write and execute for the owner.
  void write_script(const fs::path& path, const std::string& body) {
    kivo::testing::write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
  }

  kivo::testing::TempDir temp_;
  const fs::path& dir_ = temp_.path();
};

TEST_F(RunnerTest, MissingProgramIsAStartError) {
  // Nothing can start, so the error is a fixed prefix followed by the system's reason.
  auto result = run_with_timeout(hidden_command(dir_ / "no-such-engine"), 5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not start the download engine: No such file or directory");
}

// The two runs differ only in exit status, and both must keep every byte of both streams,
// including text with no trailing newline. Success follows the exit code alone: 3 gives false and
// 0 gives true.
TEST_F(RunnerTest, FinishedRunKeepsAllOutputAndTheExitCode) {
  struct Case {
    const char* script;
    bool success;
  } cases[] = {{"printf 'out\\nline two'; printf 'err' >&2; exit 3", false},
               {"printf 'out\\nline two'; printf 'err' >&2", true}};
  for (const auto& tc : cases) {
    auto result = run_with_timeout(shell(tc.script), 10s);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->stdout_text, "out\nline two");
    EXPECT_EQ(result->stderr_text, "err");
    EXPECT_EQ(result->success, tc.success) << tc.script;
  }
}

// Each invalid sequence becomes one U+FFFD, valid multibyte characters pass through, and stderr is
// decoded the same way as stdout.
TEST_F(RunnerTest, InvalidUtf8BecomesReplacementCharacters) {
  auto result = run_with_timeout(shell(R"(printf 'a\377b\303(\342\202\254'; printf '\300' >&2)"), 10s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_text, "a\uFFFDb\uFFFD(\u20AC");
  EXPECT_EQ(result->stderr_text, "\uFFFD");
  // A cut-off character is one invalid sequence; an encoded surrogate or overlong form is not
  // the start of any character, so each of its bytes is one.
  result = run_with_timeout(
      shell(R"(printf 'a\342\202b\360\237\230c\355\240\200d\340\200e\357\277\275\364\220')"), 10s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_text, "a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFDd\uFFFD\uFFFDe\uFFFD\uFFFD\uFFFD");
}

// 48 rounds of 131072 bytes per stream give 6291456 bytes each. A runner that read one stream to
// its end before the other would block once the child filled the unread pipe, and the 60 s limit
// would turn that into a failure.
TEST_F(RunnerTest, LargeOutputOnBothStreamsNeverStalls) {
  // Far more than a pipe holds on each stream, written in turns.
  auto result = run_with_timeout(
      shell("i=0; while [ $i -lt 48 ]; do head -c 131072 /dev/zero | tr '\\0' a; "
            "head -c 131072 /dev/zero | tr '\\0' b >&2; i=$((i+1)); done"),
      60s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_text, std::string(48 * 131072, 'a'));
  EXPECT_EQ(result->stderr_text, std::string(48 * 131072, 'b'));
  EXPECT_TRUE(result->success);
}

TEST_F(RunnerTest, TimeLimitKillsTheChildWithItsChildren) {
  // The background sleep holds the output pipe open: the run can only end in time if it dies too.
  auto started = std::chrono::steady_clock::now();
  // The partial output does not rescue the run: after 1 s the result is the timeout error.
  auto result = run_with_timeout(shell("sleep 30 & echo partial; sleep 30"), 1s);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "This link took too long to read. Please try again.");
  EXPECT_GE(took, 1s);
  // The upper bound sits well under the 30 s sleeps, so it fails only if the runner waited for the
  // background sleep to close the pipe.
  EXPECT_LT(took, 20s) << "the run waited for the child's child";
}

// The tools folder is put before the inherited PATH with a colon. A missing or empty PATH gives
// the folder alone, and a folder containing a colon gives nullopt.
TEST(EngineSearchPath, ToolsFolderComesFirst) {
  struct Case {
    const char* tools;
    const char* inherited;
    std::optional<std::string> expected;
  } cases[] = {
      {"/data/tools", "/usr/bin:/bin", "/data/tools:/usr/bin:/bin"},
      {"/data/tools", "/usr/bin::/bin:", "/data/tools:/usr/bin::/bin:"},  // entries kept as they are
      {"/data/tools", nullptr, "/data/tools"},
      {"/data/tools", "", "/data/tools"},
      {"/data/my tools", "/bin", "/data/my tools:/bin"},
      {"/data/a:b", "/usr/bin", std::nullopt},  // cannot be one entry: PATH stays as inherited
  };
  for (const auto& tc : cases)
    EXPECT_EQ(engine_search_path(tc.tools, tc.inherited), tc.expected) << tc.tools << " | " << (tc.inherited ? tc.inherited : "(none)");
}

// The fake yt-dlp prints PYTHONIOENCODING, its first two arguments and the output of ffmpeg called
// by bare name, then its PATH on stderr. ffmpeg is found only if the tools folder leads the search
// path, and "a b" arriving whole shows the arguments are not split by a shell.
TEST_F(RunnerTest, EngineCommandFindsItsCompanionTools) {
  fs::path tools = dir_ / "tools";
  fs::create_directories(tools);
  write_script(tool_path(tools, "ffmpeg"), "echo companion\n");
  write_script(tool_path(tools, "yt-dlp"),
               "printf '%s|%s|%s|' \"$PYTHONIOENCODING\" \"$1\" \"$2\"; ffmpeg; printf '%s' \"$PATH\" >&2\n");

  os::Command command = ytdlp_command(tools, tool_path(tools, "yt-dlp"), {"--dump-json", "a b"});
  EXPECT_EQ(command.program, tools / "yt-dlp");
  EXPECT_EQ(command.stdout_to, os::Output::pipe);
  EXPECT_EQ(command.stderr_to, os::Output::pipe);

  auto result = run_with_timeout(command, 10s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdout_text, "utf-8|--dump-json|a b|companion\n");
  // The child's PATH must equal what engine_search_path builds from this test process's own PATH.
  EXPECT_EQ(result->stderr_text, *engine_search_path(tools, std::getenv("PATH")));
  EXPECT_TRUE(result->success);
}

}  // namespace
