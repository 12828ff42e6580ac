// Every way the program is asked to end leaves no downloader behind: the quit command, the tray's
// Quit and the termination signals stop the downloads (paused, saved, exit 0), and even a kill -9
// of the program takes its downloaders and their own children with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "queue/download_manager.h"
#include "support/desktop_shell.h"
#include "support/event_stream.h"
#include "support/fake_panel.h"
#include "support/file_server.h"
#include "support/program.h"
#include "support/saved_jobs.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo {
namespace {

using testing::eventually;
using testing::FileServer;
using testing::process_gone;
using testing::Program;
using testing::read_file;
using testing::saved_jobs;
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

// A process of the program's own: its id and program name.
struct ChildProcess {
  pid_t pid;
  std::string name;
};

// The children of `parent` at this moment, from /proc.
std::vector<ChildProcess> children_of(pid_t parent) {
  std::vector<ChildProcess> children;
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
    if (ppid == parent) children.push_back({std::stoi(pid_text), line.substr(open + 1, close - open - 1)});
  }
  return children;
}

// A child of `parent` whose program name is `name`.
std::optional<pid_t> child_named(pid_t parent, const std::string& name) {
  for (const auto& child : children_of(parent))
    if (child.name == name) return child.pid;
  return std::nullopt;
}

enum class Kind { fake_engine, aria2c };
constexpr Kind kKinds[] = {Kind::fake_engine, Kind::aria2c};
const char* name_of(Kind kind) { return kind == Kind::fake_engine ? "fake engine" : "aria2c"; }

std::filesystem::path data_folder(const TempDir& home) { return home / ".local/share/net.kivo.dizadidoru"; }

class QuitTest : public ::testing::Test {
 protected:
  // The download: with the fake engine (a child of its own, both sleeping) or Debian's aria2c
  // fetching from a loopback server that sends slowly. Gives the job's fields (link, kind,
  // quality, format) as JSON members.
  std::string prepare_download(const TempDir& home, Kind kind) {
    const auto data = data_folder(home);
    std::filesystem::create_directories(data / "bin");
    write_file(data / "settings.json", R"({"autostartInitialized":true,"turbo":false})");
    if (kind == Kind::fake_engine) {
      std::filesystem::create_symlink(std::filesystem::path(KIVO_TEST_DIR) / "fakes" / "fake_engine.py",
                                      data / "bin" / "yt-dlp");
      write_file(home / "scenario.json", R"([
        {"out": "[qtltitle] Long one"},
        {"out": "[qtl] downloading|100|100000|NA|1000|99"},
        {"spawn_child_sleep": 120},
        {"sleep": 120}
      ])");
      return R"("url":"http://127.0.0.1:9/v","kind":"video","quality":"best","format":"mp4")";
    }
    std::filesystem::create_symlink("/usr/bin/aria2c", data / "bin" / "aria2c");
    // The program's first look gets a quick answer; then 4 MiB at about 80 KiB a second, in one
    // stream: still going long after the test is done.
    server.routes(json::Value::array({
        {{"path", "/big.bin"}, {"size", 4 << 20}, {"range", true}, {"once", true}},
        {{"path", "/big.bin"}, {"size", 4 << 20}, {"piece", 4096}, {"pace", 0.05}},
    }));
    return R"("url":")" + server.url("/big.bin") + R"(","kind":"file","quality":"","format":"")";
  }

  // What the fake engine needs to know: its scenario and where to log.
  static std::map<std::string, std::optional<std::string>> engine_env(const TempDir& home) {
    return {{"KIVO_FAKE_SCENARIO", (home / "scenario.json").string()},
            {"KIVO_FAKE_LOG", (home / "engine.log").string()}};
  }

  // A program (with the web shell) with one download at work, added as the page adds it.
  std::unique_ptr<Program> start_with_download(const TempDir& home, Kind kind) {
    const std::string job = prepare_download(home, kind);
    auto program = std::make_unique<Program>(home.path(), std::vector<std::string>{}, engine_env(home));
    auto added = program->invoke("add_downloads", R"({"items":[{)" + job + "}]}");
    EXPECT_EQ(added["ok"], true) << added.dump();
    return program;
  }

  // The downloader once it is at work (aria2c: once it has asked for the file).
  Downloader downloader_of(pid_t program, const TempDir& home, Kind kind) {
    Downloader found;
    EXPECT_TRUE(eventually(
        [&] {
          if (kind == Kind::fake_engine) {
            found = logged_pids(home / "engine.log");
            return found.process && found.grandchild;
          }
          found.process = child_named(program, "aria2c");
          return found.process && server.log().size() >= 2;  // the program's first look, then aria2c
        }));
    return found;
  }

  // Waits until the program, asked to end, has ended, and every process it had started before
  // (`children`: watchdog, the window's web processes, tool checks), the downloader and its own
  // child with it; gives the exit code.
  static std::optional<int> wait_for_end(platform::os::Child& program, const std::vector<ChildProcess>& children,
                                         const Downloader& pids) {
    std::optional<int> code;
    EXPECT_TRUE(eventually(
        [&] {
          auto ended = program.try_wait();
          if (ended && *ended) code = **ended;
          return code.has_value();
        }))
        << "the program did not end";
    if (!code) return code;
    for (const auto& child : children) {
      EXPECT_TRUE(eventually([&] { return process_gone(child.pid); }))
          << child.name << " (" << child.pid << ") outlived the program";
    }
    EXPECT_TRUE(eventually([&] { return process_gone(*pids.process); }))
        << "the downloader outlived the program";
    if (pids.grandchild) {
      EXPECT_TRUE(eventually([&] { return process_gone(*pids.grandchild); }))
          << "the downloader's own child outlived the program";
    }
    return code;
  }

  // The status the next start would give the one job ("" while there is none).
  static std::string saved_status(const TempDir& home) {
    auto jobs = saved_jobs(data_folder(home));
    if (!jobs || jobs->size() != 1) return "";
    return std::string(json::EnumInfo<queue::JobStatus>::names[static_cast<std::size_t>(jobs->front().status)]);
  }

  // An orderly end: exit 0, and the job saved as paused.
  static void expect_paused(const TempDir& home, std::optional<int> code) {
    EXPECT_EQ(code, 0);
    EXPECT_EQ(saved_status(home), "paused") << read_file(data_folder(home) / "jobs.json");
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
  for (const Kind kind : kKinds) {
    for (const auto& t : triggers) {
      SCOPED_TRACE(std::string(name_of(kind)) + ", " + t.name);
      TempDir home;
      auto program = start_with_download(home, kind);
      const auto pid = static_cast<pid_t>(program->child().pid());
      const Downloader pids = downloader_of(pid, home, kind);
      ASSERT_TRUE(pids.process);
      // The backstop that ends the downloaders' own children after a kill -9; it never stays behind.
      ASSERT_TRUE(child_named(pid, "kivo-watchdog"));
      const auto children = children_of(pid);

      if (t.signal == 0) {
        program->invoke_raw("quit_app");  // the program may end before it answers
      } else {
        ASSERT_EQ(::kill(pid, t.signal), 0);
      }
      const auto code = wait_for_end(program->child(), children, pids);
      ASSERT_TRUE(code);
      if (t.orderly) {
        expect_paused(home, code);
      } else {
        EXPECT_EQ(*code, 128 + SIGKILL);
        if (pids.grandchild) ::kill(*pids.grandchild, SIGKILL);  // when the check above failed
      }
    }
  }
}

// aria2c, asked to end, records what it has: after a quit halfway through a download, the next
// start's resume fetches only the rest, the bar goes on from where it stood, and the file comes
// out whole.
TEST_F(QuitTest, AQuitHalfwayKeepsTheDownloadsPartForTheNextStart) {
  constexpr std::size_t kSize = 4 << 20;
  TempDir home;
  const auto data = data_folder(home);
  std::filesystem::create_directories(data / "bin");
  write_file(data / "settings.json", R"({"autostartInitialized":true,"turbo":false})");
  std::filesystem::create_symlink("/usr/bin/aria2c", data / "bin" / "aria2c");
  // The program's first look gets a quick answer; then about six seconds in one stream.
  server.routes(json::Value::array({
      {{"path", "/big.bin"}, {"size", kSize}, {"range", true}, {"once", true}},
      {{"path", "/big.bin"}, {"size", kSize}, {"range", true}, {"piece", 32768}, {"pace", 0.05}},
  }));
  std::string id;
  {
    Program program(home.path());
    auto added = program.invoke("add_downloads", R"({"items":[{"url":")" + server.url("/big.bin") +
                                                     R"(","kind":"file","quality":"","format":""}]})");
    ASSERT_EQ(added["ok"], true) << added.dump();
    ASSERT_TRUE(eventually(
        [&] {
          const auto jobs = program.invoke("get_state")["value"]["jobs"];
          if (jobs.size() != 1 || jobs[0]["progress"].get<double>() < 40) return false;
          id = jobs[0]["id"].get<std::string>();
          return true;
        }));
    program.invoke_raw("quit_app");  // the program may end before it answers
    std::optional<int> code;
    EXPECT_TRUE(eventually(
        [&] {
          auto ended = program.child().try_wait();
          if (ended && *ended) code = **ended;
          return code.has_value();
        }));
    EXPECT_EQ(code, 0);
  }
  const auto saved = saved_jobs(data);
  ASSERT_TRUE(saved && saved->size() == 1) << read_file(data / "jobs.json");
  const double quit_at = saved->front().progress;
  EXPECT_GE(quit_at, 40);

  Program program(home.path());
  testing::EventStream stream(program.base(), program.token());
  const std::size_t log_from = server.log().size();
  ASSERT_EQ(program.invoke("resume", R"({"id":")" + id + R"("})")["ok"], true);
  json::Value done;
  ASSERT_TRUE(eventually(
      [&] {
        done = program.invoke("get_state")["value"]["jobs"][0];
        return done["status"] == "done" || done["status"] == "error";
      }));
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_TRUE(read_file(done["file"].get<std::string>()) == testing::generated_body(kSize)) << "the file differs";

  std::uint64_t served = 0;
  const auto log = server.log();
  for (std::size_t i = log_from; i < log.size(); ++i) served += log[i]["served"].get<std::uint64_t>();
  EXPECT_LT(served, kSize * 7 / 10) << "quit at " << quit_at << " %";
  double lowest = 100;
  for (const auto& e : stream.events())
    if (e.name == "job" && e.data["status"] == "running") lowest = std::min(lowest, e.data["progress"].get<double>());
  EXPECT_GE(lowest, quit_at - 5) << "the bar went back";
}

// The tray's Quit, picked in the menu a panel shows: the desktop shell on a display of its own,
// its tray item taken by a stand-in panel on a private session bus. The paused download is
// resumed from the same menu.
TEST_F(QuitTest, TheTraysQuitStopsTheDownloadAndLeavesNoProcess) {
  for (const char* tool : {"Xvfb", "dbus-daemon"})
    if (!testing::on_path(tool)) GTEST_SKIP() << tool << " is not installed";
  const testing::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  for (const Kind kind : kKinds) {
    SCOPED_TRACE(name_of(kind));
    TempDir home;
    const std::string job = prepare_download(home, kind);
    write_file(data_folder(home) / "jobs.json", R"([{"id":"a","status":"paused","created":1,"dir":")" +
                                                    (home / "Downloads").string() + R"(",)" + job + "}]");
    testing::FakePanel panel;
    ASSERT_TRUE(panel.start(home / "bus"));
    auto command = testing::desktop_command(home.path(), display.name(), {"--minimized"});
    command.env["DBUS_SESSION_BUS_ADDRESS"] = panel.address();
    for (const auto& [name, value] : engine_env(home)) command.env[name] = value;
    testing::Running program(command);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(testing::wait_for_page(program)) << "the page did not load";
    const auto item = panel.wait_for_item(0);
    ASSERT_TRUE(item) << "the tray item never registered";

    ASSERT_TRUE(panel.click(*item, "Resume all downloads"));
    const auto pid = static_cast<pid_t>(program.child().pid());
    const Downloader pids = downloader_of(pid, home, kind);
    ASSERT_TRUE(pids.process);
    ASSERT_TRUE(child_named(pid, "kivo-watchdog"));
    const auto children = children_of(pid);
    // The job was paused before: only once its resume is saved does "paused" after the Quit say
    // that the Quit paused and saved it.
    ASSERT_TRUE(eventually([&] { return saved_status(home) == "queued" || saved_status(home) == "running"; }))
        << read_file(data_folder(home) / "jobs.json");

    panel.click(*item, "Quit");  // the program may end before it answers
    expect_paused(home, wait_for_end(program.child(), children, pids));
  }
}

}  // namespace
}  // namespace kivo
