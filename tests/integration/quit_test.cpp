// Every way the program is asked to end leaves no downloader behind: the quit command and the
// termination signals stop the downloads (paused, saved, exit 0), and even a kill -9 of the
// program takes its downloaders with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <optional>

#include "support/program.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo {
namespace {

using testing::eventually;
using testing::process_gone;
using testing::Program;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The process ids the fake engine logged: its own and its child's.
struct EnginePids {
  std::optional<pid_t> engine, grandchild;
};

EnginePids logged_pids(const std::filesystem::path& log) {
  EnginePids out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto entry = json::Value::parse(line, nullptr, false);
    if (entry.contains("pid") && entry["argv"].size() > 2) out.engine = entry["pid"].get<pid_t>();
    if (entry.contains("child_pid")) out.grandchild = entry["child_pid"].get<pid_t>();
  }
  return out;
}

class QuitTest : public ::testing::Test {
 protected:
  // A program with one download at work: the fake engine and a child of its own, both sleeping.
  std::unique_ptr<Program> start_with_download(const TempDir& home) {
    const auto data = home / ".local/share/net.kivo.dizadidoru";
    std::filesystem::create_directories(data / "bin");
    std::filesystem::create_symlink(std::filesystem::path(KIVO_TEST_DIR) / "fakes" / "fake_engine.py",
                                    data / "bin" / "yt-dlp");
    write_file(data / "settings.json", R"({"autostartInitialized":true,"turbo":false})");
    write_file(home / "scenario.json", R"([
      {"out": "[qtltitle] Long one"},
      {"out": "[qtl] downloading|100|100000|NA|1000|99"},
      {"spawn_child_sleep": 120},
      {"sleep": 120}
    ])");
    auto program = std::make_unique<Program>(
        home.path(), std::vector<std::string>{},
        std::map<std::string, std::optional<std::string>>{{"KIVO_FAKE_SCENARIO", (home / "scenario.json").string()},
                                                          {"KIVO_FAKE_LOG", (home / "engine.log").string()}});
    auto added = program->invoke(
        "add_downloads", R"({"items":[{"url":"http://127.0.0.1:9/v","kind":"video","quality":"best","format":"mp4"}]})");
    EXPECT_EQ(added["ok"], true) << added.dump();
    return program;
  }
};

TEST_F(QuitTest, EveryQuitTriggerStopsTheDownloadAndLeavesNoProcess) {
  struct Trigger {
    const char* name;
    int signal;  // 0: the quit command
    bool orderly;  // paused, saved and exit 0 (a kill -9 only takes the engine with it)
  };
  const Trigger triggers[] = {
      {"quit command", 0, true},
      {"SIGTERM", SIGTERM, true},
      {"SIGINT", SIGINT, true},
      {"SIGHUP", SIGHUP, true},
      {"SIGKILL", SIGKILL, false},
  };
  for (const auto& t : triggers) {
    SCOPED_TRACE(t.name);
    TempDir home;
    auto program = start_with_download(home);
    EnginePids pids;
    ASSERT_TRUE(eventually(
        [&] {
          pids = logged_pids(home / "engine.log");
          return pids.engine && pids.grandchild;
        },
        std::chrono::seconds(20)));

    if (t.signal == 0) {
      EXPECT_EQ(program->invoke("quit_app")["ok"], true);
    } else {
      ASSERT_EQ(::kill(static_cast<pid_t>(program->child().pid()), t.signal), 0);
    }
    std::optional<int> code;
    ASSERT_TRUE(eventually(
        [&] {
          auto ended = program->child().try_wait();
          if (ended && *ended) code = **ended;
          return code.has_value();
        },
        std::chrono::seconds(20)));

    EXPECT_TRUE(eventually([&] { return process_gone(*pids.engine); }, std::chrono::seconds(10)))
        << "the engine outlived the program";
    if (t.orderly) {
      EXPECT_EQ(*code, 0);
      EXPECT_TRUE(eventually([&] { return process_gone(*pids.grandchild); }, std::chrono::seconds(10)))
          << "the engine's own child outlived the program";
      const auto jobs = json::Value::parse(read_file(home / ".local/share/net.kivo.dizadidoru/jobs.json"));
      ASSERT_EQ(jobs.size(), 1u);
      EXPECT_EQ(jobs[0]["status"], "paused");
    } else {
      EXPECT_EQ(*code, 128 + SIGKILL);
      ::kill(*pids.grandchild, SIGKILL);  // beyond the reach of a killed program
    }
  }
}

}  // namespace
}  // namespace kivo
