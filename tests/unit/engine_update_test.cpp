// The engine's version probe and its own update, against a fake engine (a shell script) in a
// tools folder of the test's own.
#include "tools/engine_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <thread>

#include "programs/tool_paths.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo::tools {
namespace {

using namespace kivo::testing;
namespace stdfs = std::filesystem;

// Each test gets a fresh temporary home and a tools state over it, so fake engines, tools.json and
// leftover files never carry over from one test to the next.
class EngineUpdateTest : public ::testing::Test {
 protected:
  // Declared before `state` on purpose: members are built in declaration order, and `state` needs
  // `home` to exist when it is initialized.
  TempDir home;
  // With the program's own time limits: a busy machine may take seconds to start even a shell
  // script. The tests of an engine that hangs shorten them.
  std::shared_ptr<ToolsState> state = new_tools_state(home / "bin", "test", MakerServer{"https://127.0.0.1:1", {}});

  // Taken from the state rather than rebuilt from `home`, so the files the tests write land where
  // the code under test looks.
  stdfs::path bin() const { return state->tools_dir; }

  // An engine that answers "--version" with `version` and "--ignore-config -U" with `update` (shell
  // code, run in the tools folder; it ends with status 0 unless it exits itself). Any other command
  // line fails.
  void engine(const std::string& version, const std::string& update = "exit 0") {
    // Every test writes the engine at this one path; the first test removes it between cases to
    // leave no engine at all.
    const auto path = bin() / "yt-dlp";
    // The script first moves into its own folder (or fails with 9), so relative files such as
    // "version", "child" and "ran" land in bin(). Arguments are matched exactly through "$*", so a
    // call with other flags gets status 9. For example, engine("cat version") makes "--version"
    // print whatever the version file holds.
    write_file(path, "#!/bin/sh\ncd \"$(dirname \"$0\")\" || exit 9\n"
                     "if [ \"$*\" = --version ]; then\n" + version + "\nexit 0\nfi\n"
                     "if [ \"$*\" = '--ignore-config -U' ]; then\n" + update + "\nexit 0\nfi\n"
                     "echo \"unexpected: $*\" >&2\nexit 9\n");
    ::chmod(path.c_str(), 0755);
  }
};

// The cases show what the probe must do: trim the ends but keep inner lines ("  2025.03.04\nmore
// \r\n\n" gives "2025.03.04\nmore"), ignore a failing status, replace the byte 0xFF with U+FFFD,
// and give nothing for empty standard output, output only on standard error, or a missing engine.
TEST_F(EngineUpdateTest, TheVersionIsWhatTheEnginePrintsTrimmedWhateverItsStatus) {
  struct Case {
    const char* name;
    std::optional<std::string> script;  // none: no engine at all
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"plain", "echo 2025.03.04", "2025.03.04"},
      {"white space and a second line", "printf '  2025.03.04\\nmore \\r\\n\\n'", "2025.03.04\nmore"},
      {"failing status", "echo 2025.03.04; exit 5", "2025.03.04"},
      {"invalid UTF-8 replaced", "printf '\\377v1'", "\xEF\xBF\xBDv1"},
      {"nothing printed", "true", std::nullopt},
      {"only on standard error", "echo 2025.03.04 >&2", std::nullopt},
      {"no engine", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The error_code overload keeps the first pass, where nothing exists yet, from throwing.
    stdfs::remove(bin() / "yt-dlp", ec);
    if (c.script) engine(*c.script);
    EXPECT_EQ(probe_engine_version(*state), c.version) << c.name;
  }
}

// The shell leaves a background sleep and writes its pid to "child". The test needs the probe to
// give up within 20 seconds, well before the 30-second sleep ends, and then the sleeping child
// must be gone too, not just the shell.
TEST_F(EngineUpdateTest, AnEngineThatHangsIsStoppedWithItsChildren) {
  engine("sleep 30 & echo $! > child\nwait");
  state->engine_probe_limit = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_engine_version(*state), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "before the engine ends by itself";
  const auto child = std::stoi(read_file(bin() / "child"));
  EXPECT_TRUE(eventually([&] { return process_gone(child); }));
}

// In these cases an indented "up to date" line is found and trimmed, but an indented "ERROR:" line
// is not. A CRLF ending is dropped, and output without a matching line gives an empty message.
TEST_F(EngineUpdateTest, TheMessageIsTheFirstLineThatTellsWhatHappened) {
  const std::pair<std::string, std::string> cases[] = {
      {"Current version\n  yt-dlp is up to date (2025.01.01)  \nlater up to date\n", "yt-dlp is up to date (2025.01.01)"},
      {"a\r\nUpdated yt-dlp to 2025.02.02\r\n", "Updated yt-dlp to 2025.02.02"},
      {"WARNING: x\nERROR: no permission", "ERROR: no permission"},
      {" ERROR: indented\n", ""},
      {"Checking for updates\nnothing\n", ""},
      {"", ""},
  };
  for (const auto& [output, message] : cases) EXPECT_EQ(update_message(output), message) << output;
}

// Each case resets the engine's version to 2025.01.01, records 2024.12.31 and leaves a stale
// ffmpeg backup. Afterwards the yt-dlp entry holds what "--version" prints then: 2025.02.02 when
// the update rewrote the version file, 2025.01.01 otherwise. The ffmpeg entry is kept, and the
// backup is swept whether the update succeeded or failed.
TEST_F(EngineUpdateTest, TheUpdateAnswersTheEnginesLineRecordsItsVersionAndSweeps) {
  struct Case {
    const char* name;
    std::string update;
    std::expected<std::string, std::string> answer;
    std::string recorded;  // tools.json's "yt-dlp" afterwards
  };
  const Case cases[] = {
      {"up to date", "echo '[debug] checking'; echo '  yt-dlp is up to date (2025.01.01) '",
       "yt-dlp is up to date (2025.01.01)", "2025.01.01"},
      {"updated after other lines",
       "echo 'Current version: 2025.01.01'; echo 2025.02.02 > version; echo 'Updated yt-dlp to 2025.02.02'",
       "Updated yt-dlp to 2025.02.02", "2025.02.02"},
      {"standard error joined to standard output", "printf 'Checking: up'; echo ' to date' >&2",
       "Checking: up to date", "2025.01.01"},
      {"an error on standard error", "echo 'ERROR: Unable to write to the engine' >&2; exit 1",
       std::unexpected("ERROR: Unable to write to the engine"), "2025.01.01"},
      {"success without a line", "echo 'Checking'", "", "2025.01.01"},
      {"failure without a line", "echo 'Checking'; exit 2", std::unexpected("Engine update failed."), "2025.01.01"},
  };
  for (const auto& c : cases) {
    write_file(bin() / "version", "2025.01.01\n");
    write_file(bin() / "tools.json", R"({"ffmpeg":"7.1","yt-dlp":"2024.12.31"})");
    write_file(bin() / "ffmpeg.old-1700000000000", "old");
    engine("cat version", c.update);
    EXPECT_EQ(engine_self_update(*state), c.answer) << c.name;
    const auto versions = load_tool_versions(bin());
    EXPECT_EQ(versions, (ToolVersions{{"ffmpeg", "7.1"}, {"yt-dlp", c.recorded}})) << c.name;
    EXPECT_FALSE(stdfs::exists(bin() / "ffmpeg.old-1700000000000")) << c.name;
  }
}

// With no engine written, the answer is the system's text for a missing file. tools.json stays
// byte for byte the same and the backup stays, so nothing is recorded or swept.
TEST_F(EngineUpdateTest, AnEngineThatCannotStartGivesTheSystemsReasonAndTouchesNothing) {
  write_file(bin() / "tools.json", R"({"yt-dlp":"2024.12.31"})");
  write_file(bin() / "ffmpeg.old-1700000000000", "old");
  EXPECT_EQ(engine_self_update(*state), std::unexpected(std::string("No such file or directory")));
  EXPECT_EQ(read_file(bin() / "tools.json"), R"({"yt-dlp":"2024.12.31"})");
  EXPECT_TRUE(stdfs::exists(bin() / "ffmpeg.old-1700000000000"));
}

// There was no tools.json before, so the record written after the timeout holds yt-dlp alone. The
// error names the one-second limit, and the child is stopped as in the probe test.
TEST_F(EngineUpdateTest, AnUpdateThatHangsIsStoppedAndStillRecordsAndSweeps) {
  write_file(bin() / "ffmpeg.old-1700000000000", "old");
  engine("echo 2025.05.05", "sleep 30 & echo $! > child\nwait");
  state->engine_update_limit = std::chrono::seconds(1);
  EXPECT_EQ(engine_self_update(*state),
            std::unexpected(std::string("Engine update failed: the engine did not finish within 1 seconds.")));
  const auto child = std::stoi(read_file(bin() / "child"));
  EXPECT_TRUE(eventually([&] { return process_gone(child); }));
  EXPECT_EQ(load_tool_versions(bin()), (ToolVersions{{"yt-dlp", "2025.05.05"}}));
  EXPECT_FALSE(stdfs::exists(bin() / "ffmpeg.old-1700000000000"));
}

// The test holds the setup lock before the update starts. `queued()` reaching 2 is taken to mean
// the update thread is waiting behind that hold, and the missing "ran" file shows the engine has
// not run yet. `answer` is read only after join.
TEST_F(EngineUpdateTest, TheUpdateWaitsForASetupRunInProgress) {
  engine("echo 1", "touch ran; echo 'yt-dlp is up to date'");
  state->setup_lock.lock();
  std::expected<std::string, std::string> answer;
  std::thread update([&] { answer = engine_self_update(*state); });
  ASSERT_TRUE(eventually([&] { return state->setup_lock.queued() == 2; }));
  EXPECT_FALSE(stdfs::exists(bin() / "ran"));
  state->setup_lock.unlock();
  update.join();
  EXPECT_TRUE(stdfs::exists(bin() / "ran"));
  EXPECT_EQ(answer, "yt-dlp is up to date");
}

}  // namespace
}  // namespace kivo::tools
