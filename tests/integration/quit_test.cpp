// Every way the program is asked to end leaves no downloader behind: the quit command and the
// termination signals stop the downloads (paused, saved, exit 0), and even a kill -9 of the
// program takes its downloaders and their own children with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "support/file_server.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo {
namespace {

using testing::eventually;
using testing::FileServer;
using testing::process_gone;
using testing::Program;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The downloader of a job at work and, where it has one, a child of its own.
struct Downloader {
  std::optional<pid_t> process, grandchild;
};

// The pids the fake engine logged: its own (the download run, not the probe) and its child's.
Downloader logged_pids(const std::filesystem::path& log) {
  Downloader out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto entry = json::Value::parse(line, nullptr, false);
    if (entry.contains("pid") && entry["argv"].size() > 2) out.process = entry["pid"].get<pid_t>();
    if (entry.contains("child_pid")) out.grandchild = entry["child_pid"].get<pid_t>();
  }
  return out;
}

// A child of `parent` whose program name is `name`, from /proc.
std::optional<pid_t> child_named(pid_t parent, const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 4));  // past ") S "
    pid_t ppid = 0;
    rest >> ppid;
    if (ppid == parent && line.substr(open + 1, close - open - 1) == name) return std::stoi(pid_text);
  }
  return std::nullopt;
}

enum class Kind { fake_engine, aria2c };

class QuitTest : public ::testing::Test {
 protected:
  // A program with one download at work: the fake engine with a child of its own, both sleeping,
  // or Debian's aria2c fetching from a loopback server that sends slowly.
  std::unique_ptr<Program> start_with_download(const TempDir& home, Kind kind) {
    const auto data = home / ".local/share/net.kivo.dizadidoru";
    std::filesystem::create_directories(data / "bin");
    write_file(data / "settings.json", R"({"autostartInitialized":true,"turbo":false})");
    std::string item;
    if (kind == Kind::fake_engine) {
      std::filesystem::create_symlink(std::filesystem::path(KIVO_TEST_DIR) / "fakes" / "fake_engine.py",
                                      data / "bin" / "yt-dlp");
      write_file(home / "scenario.json", R"([
        {"out": "[qtltitle] Long one"},
        {"out": "[qtl] downloading|100|100000|NA|1000|99"},
        {"spawn_child_sleep": 120},
        {"sleep": 120}
      ])");
      item = R"({"url":"http://127.0.0.1:9/v","kind":"video","quality":"best","format":"mp4"})";
    } else {
      std::filesystem::create_symlink("/usr/bin/aria2c", data / "bin" / "aria2c");
      // The program's first look gets a quick answer; then 4 MiB at about 80 KiB a second, in one
      // stream: still going long after the test is done.
      server.routes(json::Value::array({
          {{"path", "/big.bin"}, {"size", 4 << 20}, {"range", true}, {"once", true}},
          {{"path", "/big.bin"}, {"size", 4 << 20}, {"piece", 4096}, {"pace", 0.05}},
      }));
      item = R"({"url":")" + server.url("/big.bin") + R"(","kind":"file","quality":"","format":""})";
    }
    auto program = std::make_unique<Program>(
        home.path(), std::vector<std::string>{},
        std::map<std::string, std::optional<std::string>>{{"KIVO_FAKE_SCENARIO", (home / "scenario.json").string()},
                                                          {"KIVO_FAKE_LOG", (home / "engine.log").string()}});
    auto added = program->invoke("add_downloads", R"({"items":[)" + item + "]}");
    EXPECT_EQ(added["ok"], true) << added.dump();
    return program;
  }

  // The downloader once it is at work (aria2c: once it has asked for the file).
  Downloader downloader_of(Program& program, const TempDir& home, Kind kind) {
    Downloader found;
    EXPECT_TRUE(eventually(
        [&] {
          if (kind == Kind::fake_engine) {
            found = logged_pids(home / "engine.log");
            return found.process && found.grandchild;
          }
          found.process = child_named(static_cast<pid_t>(program.child().pid()), "aria2c");
          return found.process && server.log().size() >= 2;  // the program's first look, then aria2c
        },
        std::chrono::seconds(20)));
    return found;
  }

  FileServer server;
};

TEST_F(QuitTest, EveryQuitTriggerStopsTheDownloadAndLeavesNoProcess) {
  struct Trigger {
    const char* name;
    int signal;  // 0: the quit command
    bool orderly;  // paused, saved and exit 0 (a kill -9 only takes the downloaders with it)
  };
  const Trigger triggers[] = {
      {"quit command", 0, true},
      {"SIGTERM", SIGTERM, true},
      {"SIGINT", SIGINT, true},
      {"SIGHUP", SIGHUP, true},
      {"SIGKILL", SIGKILL, false},
  };
  for (const Kind kind : {Kind::fake_engine, Kind::aria2c}) {
    for (const auto& t : triggers) {
      SCOPED_TRACE(std::string(kind == Kind::fake_engine ? "fake engine, " : "aria2c, ") + t.name);
      TempDir home;
      auto program = start_with_download(home, kind);
      const Downloader pids = downloader_of(*program, home, kind);
      ASSERT_TRUE(pids.process);
      // The backstop that ends the downloaders' own children after a kill -9; it never stays behind.
      const auto watchdog = child_named(static_cast<pid_t>(program->child().pid()), "kivo-watchdog");
      ASSERT_TRUE(watchdog);

      if (t.signal == 0) {
        program->invoke_raw("quit_app");  // the program may end before it answers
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

      EXPECT_TRUE(eventually([&] { return process_gone(*pids.process); }, std::chrono::seconds(10)))
          << "the downloader outlived the program";
      if (pids.grandchild) {
        EXPECT_TRUE(eventually([&] { return process_gone(*pids.grandchild); }, std::chrono::seconds(10)))
            << "the downloader's own child outlived the program";
      }
      EXPECT_TRUE(eventually([&] { return process_gone(*watchdog); }, std::chrono::seconds(10)))
          << "the watchdog outlived the program";
      if (t.orderly) {
        EXPECT_EQ(*code, 0);
        const auto jobs = json::Value::parse(read_file(home / ".local/share/net.kivo.dizadidoru/jobs.json"));
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0]["status"], "paused");
      } else {
        EXPECT_EQ(*code, 128 + SIGKILL);
        if (pids.grandchild) ::kill(*pids.grandchild, SIGKILL);  // when the check above failed
      }
    }
  }
}

}  // namespace
}  // namespace kivo
