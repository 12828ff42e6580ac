// Every way the program ends leaves no downloader behind: the quit command, the tray's Quit, the
// termination signals and the display's end stop the downloads (paused, saved, exit 0), and even a
// kill -9 of the program takes its downloaders and their own children with it. Each leaves aria2c
// the time to record its part, so that the next start goes on from it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "queue/download_manager.h"
#include "support/desktop_shell.h"
#include "support/event_stream.h"
#include "support/fake_panel.h"
#include "support/file_server.h"
#include "support/media_files.h"
#include "support/program.h"
#include "support/saved_jobs.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "support/web_seed_torrent.h"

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

// A download that aria2c fetches: a direct file, or a torrent.
enum class Road { file, torrent };

// How the program is brought to its end halfway through a download.
enum class End { quit_command, kill, term_then_hup, interrupt_twice, display };
constexpr End kSignalledEnds[] = {End::quit_command, End::kill, End::term_then_hup, End::interrupt_twice};
const char* name_of(End end) {
  switch (end) {
    case End::quit_command: return "the quit command";
    case End::kill: return "kill -9";
    case End::term_then_hup: return "SIGTERM and SIGHUP at once";
    case End::interrupt_twice: return "Ctrl+C twice";
    case End::display: return "the display's end";
  }
  return "";
}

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
    // The program's first look gets a quick answer; then (to its second look too) 4 MiB at about
    // 80 KiB a second, in one stream: still going long after the test is done.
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
          return found.process && server.log().size() >= 3;  // the program's two looks, then aria2c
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

  // What a download halfway through is, as the server sends it: the job's fields (as JSON
  // members), the path its bytes come from, and their number.
  struct Download {
    std::string job;
    std::string path;
    std::size_t size;
  };

  // aria2c's download of `road`, at about 640 KiB/s on each connection: some six seconds on one.
  Download serve_download(const TempDir& home, Road road) {
    constexpr std::size_t kSize = 4 << 20;
    const auto data = data_folder(home);
    std::filesystem::create_directories(data / "bin");
    write_file(data / "settings.json", R"({"autostartInitialized":true,"turbo":false})");
    std::filesystem::create_symlink("/usr/bin/aria2c", data / "bin" / "aria2c");
    const json::Value paced = {{"size", kSize}, {"range", true}, {"piece", 32768}, {"pace", 0.05}};
    if (road == Road::file) {
      json::Value body = paced;
      body["path"] = "/big.bin";
      // The program's first look gets a quick answer.
      server.routes(json::Value::array({{{"path", "/big.bin"}, {"size", kSize}, {"range", true}, {"once", true}}, body}));
      return {R"("url":")" + server.url("/big.bin") + R"(","kind":"file","quality":"","format":"")", "/big.bin",
              kSize};
    }
    const auto torrent = home / "movie.torrent";
    write_file(torrent,
               testing::web_seed_torrent("movie.bin", testing::generated_body(kSize), server.url("/movie.bin")));
    json::Value body = paced;
    body["path"] = "/movie.bin";
    server.routes(json::Value::array({body, {{"path", "/movie.torrent"}, {"file", torrent.string()}}}));
    return {R"("url":")" + server.url("/movie.torrent") + R"(","kind":"torrent","quality":"","format":"")",
            "/movie.bin", kSize};
  }

  // The bytes the server has sent of `path`, counting its log from the `from`-th request on.
  std::uint64_t served(const std::string& path, std::size_t from = 0) const {
    const json::Value log = server.log();
    std::uint64_t sum = 0;
    for (std::size_t i = from; i < log.size(); ++i)
      if (log[i]["path"] == path) sum += log[i]["served"].get<std::uint64_t>();
    return sum;
  }

  // A program at work on one download: with the web shell, or with the window on a display of its
  // own (resumed from the tray's menu, which a stand-in panel shows).
  struct Started {
    std::unique_ptr<Program> web;
    std::unique_ptr<testing::VirtualDisplay> display;
    std::unique_ptr<testing::FakePanel> panel;
    std::unique_ptr<testing::Running> window;
    platform::os::Child& child() { return web ? web->child() : window->child(); }
  };

  // Nothing (with the failure added) when the program or the download could not be started.
  std::optional<Started> start_download(const TempDir& home, const Download& download, bool with_window) {
    auto failed = [](const std::string& why) -> std::optional<Started> {
      ADD_FAILURE() << why;
      return std::nullopt;
    };
    Started s;
    if (!with_window) {
      s.web = std::make_unique<Program>(home.path());
      auto added = s.web->invoke("add_downloads", R"({"items":[{)" + download.job + "}]}");
      if (added["ok"] != true) return failed("not added: " + added.dump());
      return s;
    }
    write_file(data_folder(home) / "jobs.json", R"([{"id":"a","status":"paused","created":1,"dir":")" +
                                                    (home / "Downloads").string() + R"(",)" + download.job + "}]");
    s.display = std::make_unique<testing::VirtualDisplay>();
    if (s.display->name().empty()) return failed("Xvfb did not start");
    s.panel = std::make_unique<testing::FakePanel>();
    if (!s.panel->start(home / "bus")) return failed("the session bus did not start");
    auto command = testing::desktop_command(home.path(), s.display->name(), {"--minimized"});
    command.env["DBUS_SESSION_BUS_ADDRESS"] = s.panel->address();
    s.window = std::make_unique<testing::Running>(command);
    if (!s.window->started() || !testing::wait_for_page(*s.window)) return failed("the page did not load");
    const auto item = s.panel->wait_for_item(0);
    if (!item) return failed("the tray item never registered");
    if (!s.panel->click(*item, "Resume all downloads")) return failed("the tray's menu did not answer");
    return s;
  }

  // True once `signal`, sent to the process `pid`, no longer waits to be taken.
  static bool signal_taken(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("ShdPnd:")) return !(std::stoull(line.substr(7), nullptr, 16) & (1ull << (signal - 1)));
    return true;
  }

  // Brings the program to its end by `end`.
  static void bring_to_end(Started& program, End end) {
    const auto pid = static_cast<pid_t>(program.child().pid());
    switch (end) {
      case End::quit_command:
        program.web->invoke_raw("quit_app");  // the program may end before it answers
        break;
      case End::kill:
        ::kill(pid, SIGKILL);
        break;
      case End::term_then_hup:
        ::kill(pid, SIGTERM);
        ::kill(pid, SIGHUP);
        break;
      case End::interrupt_twice:
        ::kill(pid, SIGINT);
        // The second while the first one's quit is under way (two of one kind at once are one).
        EXPECT_TRUE(eventually([&] { return signal_taken(pid, SIGINT); }));
        ::kill(pid, SIGINT);
        break;
      case End::display:
        program.display->end();
        break;
    }
  }

  // Starts `road`'s download, ends the program by `end` once 40 % has been sent, and resumes the
  // download at the next start: it must fetch well under the whole file again, its bar must go on
  // from where the saved job left it, and the file must come out whole.
  void end_halfway_and_resume(Road road, End end) {
    SCOPED_TRACE(std::string(road == Road::file ? "a direct file" : "a torrent") + ", " + name_of(end));
    TempDir home;
    const auto data = data_folder(home);
    const Download download = serve_download(home, road);
    {
      auto started = start_download(home, download, end == End::display);
      if (!started) return;
      Started& program = *started;
      const auto pid = static_cast<pid_t>(program.child().pid());
      Downloader aria2c;
      ASSERT_TRUE(eventually(
          [&] {
            aria2c.process = child_named(pid, "aria2c");
            return aria2c.process && served(download.path) >= download.size * 4 / 10;
          }))
          << "the download never got 40 % far";
      const auto children = children_of(pid);
      bring_to_end(program, end);
      const auto code = wait_for_end(program.child(), children, aria2c);
      EXPECT_EQ(code, end == End::kill ? 128 + SIGKILL : 0);
      // Only a kill -9 leaves the job as it was at work; the next start then makes it paused.
      if (end != End::kill) {
        EXPECT_EQ(saved_status(home), "paused") << read_file(data / "jobs.json");
      }
    }
    const std::uint64_t sent_at_end = served(download.path);
    EXPECT_LT(sent_at_end, download.size) << "the download ended before the program did";
    const auto saved = saved_jobs(data);
    ASSERT_TRUE(saved && saved->size() == 1) << read_file(data / "jobs.json");
    const std::string id = saved->front().id;
    const double saved_at = saved->front().progress;

    Program program(home.path());
    testing::EventStream stream(program.base(), program.token());
    const std::size_t log_from = server.log().size();
    ASSERT_EQ(program.invoke("get_state")["value"]["jobs"][0]["status"], "paused");
    ASSERT_EQ(program.invoke("resume", R"({"id":")" + id + R"("})")["ok"], true);
    json::Value done;
    ASSERT_TRUE(eventually(
        [&] {
          done = program.invoke("get_state")["value"]["jobs"][0];
          return done["status"] == "done" || done["status"] == "error";
        }));
    ASSERT_EQ(done["status"], "done") << done.dump();
    EXPECT_TRUE(read_file(done["file"].get<std::string>()) == testing::generated_body(download.size))
        << "the file differs";
    const std::uint64_t again = served(download.path, log_from);
    std::printf("[ figures  ] %s, %s: ended with %llu of %zu bytes sent, saved at %.1f %%; the next start fetched "
                "%llu bytes\n",
                road == Road::file ? "a direct file" : "a torrent", name_of(end),
                static_cast<unsigned long long>(sent_at_end), download.size, saved_at,
                static_cast<unsigned long long>(again));
    EXPECT_LT(again, download.size * 7 / 10) << "the part was lost";
    double lowest = 100;
    for (const auto& e : stream.events())
      if (e.name == "job" && e.data["status"] == "running") lowest = std::min(lowest, e.data["progress"].get<double>());
    EXPECT_GE(lowest, saved_at - 5) << "the bar went back";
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

// Every way the program ends halfway through a download leaves aria2c the time to record what it
// has, so the next start's resume fetches only the rest and the file comes out whole: a quit, a
// kill -9 (as a crash or the out-of-memory killer), SIGTERM and SIGHUP at once (as a session's end
// may send them), Ctrl+C twice, and the end of the window's display. A direct file and a torrent
// (whose only source is a web seed) alike; the torrent's cases run in a network namespace of their
// own.
TEST_F(QuitTest, EveryEndKeepsADirectFilesPartForTheNextStart) {
  for (const End end : kSignalledEnds) end_halfway_and_resume(Road::file, end);
}

TEST_F(QuitTest, EveryEndKeepsATorrentsPartForTheNextStart) {
  if (!testing::alone_on_loopback()) GTEST_SKIP() << "runs only in a network namespace of its own (unshare -rn)";
  for (const End end : kSignalledEnds) end_halfway_and_resume(Road::torrent, end);
}

TEST_F(QuitTest, TheDisplaysEndQuitsTheDesktopAndKeepsADirectFilesPart) {
  for (const char* tool : {"Xvfb", "dbus-daemon"})
    if (!testing::on_path(tool)) GTEST_SKIP() << tool << " is not installed";
  end_halfway_and_resume(Road::file, End::display);
}

TEST_F(QuitTest, TheDisplaysEndQuitsTheDesktopAndKeepsATorrentsPart) {
  if (!testing::alone_on_loopback()) GTEST_SKIP() << "runs only in a network namespace of its own (unshare -rn)";
  for (const char* tool : {"Xvfb", "dbus-daemon"})
    if (!testing::on_path(tool)) GTEST_SKIP() << tool << " is not installed";
  end_halfway_and_resume(Road::torrent, End::display);
}

// The program is killed outright after aria2c has fetched the whole file and before the file is
// moved into place: the next start's resume knows the part whole from what aria2c left, and only
// moves it.
TEST_F(QuitTest, AKillBetweenAria2csEndAndTheSaveLeavesAWholePart) {
  constexpr std::size_t kSize = 20'000'000;
  TempDir home;
  const auto data = data_folder(home);
  std::filesystem::create_directories(data / "bin");
  write_file(data / "settings.json", R"({"autostartInitialized":true,"turbo":true,"connections":4})");
  // aria2c, then, after the first download, a wait that holds the program between aria2c's end
  // and the save.
  const auto ended = home / "aria2c-ended";
  write_file(data / "bin" / "aria2c",
             "#!/bin/sh\n/usr/bin/aria2c \"$@\"\ncode=$?\ncase \"$*\" in *--out=*) [ -e '" + ended.string() +
                 "' ] || { touch '" + ended.string() + "'; exec sleep 600; };; esac\nexit $code\n");
  std::filesystem::permissions(data / "bin" / "aria2c", std::filesystem::perms::owner_all);
  server.routes(json::Value::array({{{"path", "/big.bin"}, {"size", kSize}, {"range", true}}}));
  {
    Program program(home.path());
    const auto pid = static_cast<pid_t>(program.child().pid());
    auto added = program.invoke("add_downloads", R"({"items":[{"url":")" + server.url("/big.bin") +
                                                     R"(","kind":"file","quality":"","format":""}]})");
    ASSERT_EQ(added["ok"], true) << added.dump();
    Downloader waiting;
    ASSERT_TRUE(eventually(
        [&] {
          waiting.process = child_named(pid, "sleep");
          return std::filesystem::exists(ended) && waiting.process;
        },
        std::chrono::seconds(90)))
        << "aria2c did not end";
    const auto children = children_of(pid);
    ::kill(pid, SIGKILL);
    EXPECT_EQ(wait_for_end(program.child(), children, waiting), 128 + SIGKILL);
  }
  Program program(home.path());
  const std::size_t log_from = server.log().size();
  const auto id = program.invoke("get_state")["value"]["jobs"][0]["id"].get<std::string>();
  ASSERT_EQ(program.invoke("resume", R"({"id":")" + id + R"("})")["ok"], true);
  json::Value done;
  ASSERT_TRUE(eventually([&] {
    done = program.invoke("get_state")["value"]["jobs"][0];
    return done["status"] == "done" || done["status"] == "error";
  }));
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_TRUE(read_file(done["file"].get<std::string>()) == testing::generated_body(kSize)) << "the file differs";
  EXPECT_LT(served("/big.bin", log_from), kSize / 5) << "the part was fetched again";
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

// A conversion in parts is told done only once its parts are gone: a quit (here SIGTERM, as a
// logout sends it) the moment it shows done leaves nothing in its temporary folder, and the job
// is saved done.
TEST_F(QuitTest, AQuitAsAConversionInPartsShowsDoneLeavesNoPartBehind) {
  for (const char* tool : {"/usr/bin/ffmpeg", "/usr/bin/ffprobe"})
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  TempDir home;
  const auto data = data_folder(home);
  std::filesystem::create_directories(data / "bin");
  for (const char* tool : {"ffmpeg", "ffprobe"})
    std::filesystem::create_symlink(std::string("/usr/bin/") + tool, data / "bin" / tool);
  write_file(data / "settings.json", R"({"autostartInitialized":true})");
  // Long enough for the H.264 presets to run in parts.
  std::filesystem::create_directories(home / "Media");
  const auto film = testing::make_bars_with_tone(home / "Media" / "film.mp4", 25, "160x120");

  Program program(home.path());
  testing::EventStream stream(program.base(), program.token());
  const auto answer = program.invoke(
      "convert_media", json::Value{{"id", nullptr}, {"path", film.string()}, {"preset", "mp4_720"}, {"section", nullptr}}.dump());
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const std::string id = answer["value"].get<std::string>();
  auto shown = [&](const std::function<bool(const json::Value&)>& what) {
    return [&, what](const std::vector<testing::StreamedEvent>& events) {
      return std::any_of(events.begin(), events.end(),
                         [&](const auto& e) { return e.name == "job" && e.data["id"] == id && what(e.data); });
    };
  };
  ASSERT_TRUE(stream.wait_for_events(shown([](const json::Value& j) { return j["status"] == "done"; }),
                                     std::chrono::seconds(120)))
      << program.invoke("get_state")["value"]["jobs"].dump();
  ::kill(static_cast<pid_t>(program.child().pid()), SIGTERM);
  EXPECT_EQ(program.child().wait().value_or(-1), 0);

  EXPECT_TRUE(shown([](const json::Value& j) { return j["stage"].get<std::string>().starts_with("Converting in "); })(
      stream.events()))
      << "the conversion did not run in parts";
  EXPECT_FALSE(std::filesystem::exists(home / "Media" / ".kivo-temp"));
  EXPECT_EQ(saved_status(home), "done") << read_file(data / "jobs.json");
}

// What a quit or a crash left between a job's end and the removal of its temporary folder goes at
// the next start: the folders of done jobs and of jobs no longer listed, in the jobs' folders and
// in the download folder. The folders of jobs that may go on from their part stay, and so do
// entries that are no job's folder: a name that is no id, an id given after the start, a link.
TEST_F(QuitTest, TheNextStartClearsTheTemporaryFoldersOfDoneAndGoneJobsOnly) {
  TempDir home;
  const auto data = data_folder(home);
  const auto downloads = home / "Downloads", media = home / "Media";
  write_file(data / "settings.json",
             R"({"autostartInitialized":true,"downloadDir":")" + downloads.string() + R"("})");
  auto job = [](const std::string& id, const char* status, const std::filesystem::path& dir) {
    return R"({"id":")" + id + R"(","status":")" + status + R"(","created":1,"dir":")" + dir.string() +
           R"(","url":"http://127.0.0.1:9/)" + id + R"(","kind":"file","quality":"","format":""})";
  };
  write_file(data / "jobs.json", "[" + job("18f0000000001", "done", media) + "," +
                                     job("18f0000000003", "paused", media) + "," +
                                     job("18f0000000004", "error", downloads) + "," +
                                     job("18f0000000005", "done", downloads) + "]");
  struct Leftover {
    std::filesystem::path folder;
    bool cleared;
  };
  const Leftover leftovers[] = {
      {media / ".kivo-temp" / "18f0000000001", true},       // a done conversion's parts
      {media / ".kivo-temp" / "18f0000000002", true},       // a job removed since
      {downloads / ".kivo-temp" / "18f0000000005", true},   // a done download's control file
      {downloads / ".kivo-temp" / "18f0000000006", true},   // removed, in the download folder
      {media / ".kivo-temp" / "18f0000000003", false},      // paused: goes on from its part
      {downloads / ".kivo-temp" / "18f0000000004", false},  // failed: a retry goes on from it
      {media / ".kivo-temp" / "notes", false},              // no job id
      {media / ".kivo-temp" / "fffffffffff0001", false},    // an id given after this start
  };
  for (const auto& l : leftovers) write_file(l.folder / "part0.mp4", "part of " + l.folder.filename().string());
  write_file(home / "elsewhere" / "keep.txt", "not the program's");
  std::filesystem::create_directory_symlink(home / "elsewhere", downloads / ".kivo-temp" / "18f0000000007");

  Program program(home.path());
  for (const auto& l : leftovers) {
    if (!l.cleared) continue;
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(l.folder); })) << l.folder;
  }
  for (const auto& l : leftovers) {
    if (l.cleared) continue;
    EXPECT_EQ(read_file(l.folder / "part0.mp4"), "part of " + l.folder.filename().string()) << l.folder;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(downloads / ".kivo-temp" / "18f0000000007"));
  EXPECT_EQ(read_file(home / "elsewhere" / "keep.txt"), "not the program's");
}

}  // namespace
}  // namespace kivo
