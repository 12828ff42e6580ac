// The whole program (web shell) as one instance per user: a second start hands its deep links to
// the first and ends; the window is shown unless started with exactly --minimized; closing and
// the tray's Quit end the program with 0 and jobs saved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "support/child_lines.h"
#include "support/file_server.h"
#include "support/http.h"
#include "support/mounts.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo {
namespace {

using testing::Program;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// What a start that ended gave: its exit code (-1 when it was still running at the deadline and
// was killed) and what it wrote.
struct Ended {
  int code = -1;
  std::string out, err;
};

// The environment of a start in `home`, as Program gives it.
std::map<std::string, std::optional<std::string>> start_env(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
          {"XDG_DATA_HOME", (home / ".local" / "share").string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_RUNTIME_DIR", (home / "run").string()},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"KIVO_MAKER_SERVER", testing::kNoMakerServer}};
}

// A scheduled add far ahead: the job waits, nothing is downloaded.
std::string scheduled_add(int n) {
  return R"({"items":[{"url":"https://a.test/v)" + std::to_string(n) +
         R"(","kind":"video","quality":"best","format":"mp4","startAt":4102444800000}]})";
}

// Starts the program as a later start would, in `home` with `env` changed on top of its
// environment, and waits for its end; one that runs on is killed at the deadline.
Ended start_and_wait(const std::filesystem::path& home, std::vector<std::string> args,
                     const std::map<std::string, std::optional<std::string>>& env = {},
                     const std::filesystem::path& program = KIVO_PROGRAM) {
  platform::os::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.env = start_env(home);
  for (const auto& [name, value] : env) cmd.env[name] = value;
  cmd.stdout_to = platform::os::Output::pipe;
  cmd.stderr_to = platform::os::Output::pipe;
  auto child = platform::os::spawn(cmd);
  if (!child) return {};
  Ended ended;
  std::optional<int> code;
  testing::eventually([&] {
    code = child->try_wait().value_or(std::nullopt);
    return code.has_value();
  });
  if (!code) {
    platform::os::kill_tree_at_once(child->pid());
    (void)child->wait();
  }
  ended.code = code.value_or(-1);
  ended.out = platform::os::read_all(child->take_stdout());
  ended.err = platform::os::read_all(child->take_stderr());
  return ended;
}

// The tray's Quit, and the program's end; its exit code.
int quit(Program& program) {
  // The program may end before it answers this request: only how it ends counts.
  testing::http_request("POST", program.base() + "/shell/tray", R"({"item":"quit"})",
                        {"X-Kivo-Token: " + program.token()});
  return program.child().wait().value_or(-1);
}

class InstanceTest : public ::testing::Test {
 protected:
  // Runs the program again as a second start would, with `env` changed on top of the sandbox's.
  Ended second_start(std::vector<std::string> args,
                     const std::map<std::string, std::optional<std::string>>& env = {}) {
    return start_and_wait(home.path(), std::move(args), env);
  }

  json::Value shell_log(Program& program) {
    auto answer = testing::http_request("GET", program.base() + "/shell/log", {}, {"X-Kivo-Token: " + program.token()});
    return json::Value::parse(answer.body);
  }

  int count_calls(Program& program, const std::string& name) {
    int n = 0;
    for (const auto& entry : shell_log(program))
      if (entry["call"] == name) ++n;
    return n;
  }

  void post_shell(Program& program, const std::string& path, const std::string& body) {
    auto answer = testing::http_request("POST", program.base() + path, body, {"X-Kivo-Token: " + program.token()});
    EXPECT_EQ(answer.status, 200) << answer.body;
  }

  int wait_exit(Program& program) {
    auto code = program.child().wait();
    return code.value_or(-1);
  }

  TempDir home;
  std::filesystem::path data = home / ".local/share/net.kivo.dizadidoru";
};

TEST_F(InstanceTest, SecondStartHandsItsDeepLinkToTheFirstAndEndsWithZero) {
  Program first(home.path(), {"--minimized"});
  EXPECT_EQ(count_calls(first, "show_window"), 0) << "--minimized keeps the window hidden";
  EXPECT_EQ(
      second_start({"--web-shell", "diziri://add?url=https%3A%2F%2Fexample.com%2Fwatch%3Fv%3D1&title=two+words"}).code,
      0);
  EXPECT_EQ(first.invoke("take_pending")["value"],
            json::Value::parse(
                R"([{"media":[],"pageUrl":null,"title":"two words","url":"https://example.com/watch?v=1"}])"));
  EXPECT_GE(count_calls(first, "show_window"), 1) << "the hand-over brings the window forward";
  EXPECT_EQ(first.invoke("take_pending")["value"], json::Value::array());
  EXPECT_EQ(second_start({}).code, 0) << "a bare second start only shows the window";
}

// However a later start reaches the data folder (another runtime folder or none, the home or the
// data folder through a link), it hands its link to the running program and ends, and nothing the
// running one answered is lost, also after a kill -9 and a start from yet another environment.
TEST_F(InstanceTest, LaterStartsFromAnyEnvironmentHandOverAndEveryAddSurvivesAKill) {
  std::filesystem::create_directory_symlink(home.path(), home / "linked-home");
  std::filesystem::create_directories(home / "elsewhere");
  const auto linked = home / "linked-home";
  const struct {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
  } starts[] = {
      {"another runtime folder", {{"XDG_RUNTIME_DIR", (home / "run-b").string()}}},
      {"no runtime folder", {{"XDG_RUNTIME_DIR", std::nullopt}}},
      {"the home through a link", start_env(linked)},
      {"the data folder through a link", {{"XDG_DATA_HOME", (home / "elsewhere").string()}}},
  };
  std::filesystem::create_directories(data);
  std::filesystem::create_directory_symlink(data, home / "elsewhere" / "net.kivo.dizadidoru");

  std::vector<std::string> added;
  auto first = std::make_unique<Program>(home.path());
  for (std::size_t i = 0; i < std::size(starts); ++i) {
    SCOPED_TRACE(starts[i].name);
    auto add = first->invoke("add_downloads", scheduled_add(static_cast<int>(i)));
    ASSERT_EQ(add["ok"], true) << add.dump();
    added.push_back(add["value"][0].get<std::string>());
    const std::string link = "https://example.com/" + std::to_string(i);
    auto ended = second_start({"--web-shell", "diziri://add?url=" + link}, starts[i].env);
    EXPECT_EQ(ended.code, 0) << ended.err;
    EXPECT_EQ(ended.out, "") << "it ran beside the first";
    auto pending = first->invoke("take_pending")["value"];
    ASSERT_EQ(pending.size(), 1u) << pending.dump();
    EXPECT_EQ(pending[0]["url"], link);
  }
  EXPECT_FALSE(std::filesystem::exists(home / "run-b")) << "a later start makes no socket";

  first->kill_and_wait();
  first = std::make_unique<Program>(linked, std::vector<std::string>{},
                                    std::map<std::string, std::optional<std::string>>{
                                        {"XDG_RUNTIME_DIR", (home / "run-c").string()}});
  const auto state = first->invoke("get_state");
  std::vector<std::string> listed;
  for (const auto& job : state["value"]["jobs"]) listed.push_back(job["id"].get<std::string>());
  EXPECT_EQ(listed, added);
  auto ended = second_start({"--web-shell", "diziri://add?url=https://example.com/again"});
  EXPECT_EQ(ended.code, 0) << "the old start's socket is not the one asked: " << ended.err;
  EXPECT_EQ(first->invoke("take_pending")["value"].size(), 1u);
}

// A later start that finds the program running but cannot reach it (its socket gone, as for a
// program on another machine sharing the home) says so and ends with 1, without starting.
TEST_F(InstanceTest, ALaterStartThatCannotReachTheRunningProgramEndsWithOne) {
  Program first(home.path());
  auto recorded = read_file(data / "instance.lock");
  ASSERT_TRUE(recorded.ends_with(".sock\n")) << recorded;
  recorded.pop_back();
  ASSERT_TRUE(std::filesystem::remove(recorded));
  auto ended = second_start({"--web-shell", "diziri://add?url=https://example.com/"}, {{"XDG_RUNTIME_DIR", std::nullopt}});
  EXPECT_EQ(ended.code, 1);
  EXPECT_EQ(ended.out, "");
  EXPECT_TRUE(ended.err.starts_with("KIVO Video Dizadidoru is already running for the data folder " + data.string() +
                                    "; this start ends without handing it over: The running program could not be reached: " +
                                    recorded + ": "))
      << ended.err;
  EXPECT_EQ(first.invoke("take_pending")["value"], json::Value::array());
}

// A quit removes the socket its start made: the one in the runtime folder, or, without one, the
// folder made for it under /tmp. A kill -9 leaves them, and the next start clears them.
TEST_F(InstanceTest, AQuitLeavesNoSocketAndTheNextStartClearsAKilledOnes) {
  const struct {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
  } places[] = {{"in the runtime folder", {}}, {"in a folder of its own under /tmp", {{"XDG_RUNTIME_DIR", std::nullopt}}}};
  const struct {
    const char* name;
    std::function<int(Program&)> end;
  } ends[] = {
      {"the tray's Quit", quit},
      {"SIGTERM",
       [](Program& program) {
         ::kill(static_cast<pid_t>(program.child().pid()), SIGTERM);
         return program.child().wait().value_or(-1);
       }},
  };
  // Where the running start listens, as it tells later starts.
  auto socket_of_running = [&] {
    auto recorded = read_file(data / "instance.lock");
    if (recorded.ends_with('\n')) recorded.pop_back();
    return std::filesystem::path(recorded);
  };
  // Nothing of the start is left: its socket, and a folder made for it alone.
  auto gone = [](const std::filesystem::path& socket, bool own_folder) {
    EXPECT_FALSE(std::filesystem::exists(socket)) << socket;
    if (own_folder) {
      EXPECT_FALSE(std::filesystem::exists(socket.parent_path())) << socket.parent_path();
    }
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    const bool own_folder = !place.env.empty();
    for (const auto& end : ends) {
      SCOPED_TRACE(end.name);
      Program program(home.path(), {}, place.env);
      const auto socket = socket_of_running();
      ASSERT_TRUE(std::filesystem::exists(socket)) << socket;
      EXPECT_EQ(end.end(program), 0);
      gone(socket, own_folder);
    }
    SCOPED_TRACE("kill -9, then a start and a quit");
    std::filesystem::path killed_socket;
    {
      Program killed(home.path(), {}, place.env);
      killed_socket = socket_of_running();
      ::kill(static_cast<pid_t>(killed.child().pid()), SIGKILL);
      (void)killed.child().wait();
      EXPECT_TRUE(std::filesystem::exists(killed_socket)) << "nothing runs at a kill -9";
    }
    Program next(home.path(), {}, place.env);
    const auto socket = socket_of_running();
    if (own_folder) gone(killed_socket, own_folder);
    EXPECT_EQ(quit(next), 0);
    gone(socket, own_folder);
    gone(killed_socket, own_folder);
  }
}

// A later start while the program quits with a download at work, early and late in the quit,
// with Debian's aria2c (whose end takes a fraction of a second) and with one that ends only when
// it is killed three seconds on: the quitting program takes no link it would drop, and the later
// start runs the program once that one has ended, its link pending there.
TEST_F(InstanceTest, ALinkHandedOverWhileTheProgramQuitsIsInTheProgramThatRunsNext) {
  using namespace std::chrono_literals;
  testing::FileServer server;
  const struct {
    const char* name;
    bool real;
  } downloaders[] = {{"Debian's aria2c", true}, {"an aria2c that ends only when killed", false}};
  const struct {
    const char* name;
    std::function<void(Program&)> begin;
  } quits[] = {
      {"SIGTERM", [](Program& program) { ::kill(static_cast<pid_t>(program.child().pid()), SIGTERM); }},
      {"the tray's Quit", [this](Program& program) { post_shell(program, "/shell/tray", R"({"item":"quit"})"); }},
  };
  const std::chrono::milliseconds moments[] = {100ms, 1000ms, 2500ms};
  const std::string link = "https://example.com/while-quitting";
  for (const auto& downloader : downloaders) {
    for (const auto& quit : quits) {
      for (const auto moment : moments) {
        SCOPED_TRACE(std::string(downloader.name) + ", " + quit.name + ", a later start " +
                     std::to_string(moment.count()) + " ms after");
        TempDir home;
        const auto data = home / ".local/share/net.kivo.dizadidoru";
        std::filesystem::create_directories(data / "bin");
        write_file(data / "settings.json", R"({"autostartInitialized":true,"turbo":false})");
        const auto fake_log = home / "aria2c.log";
        if (downloader.real) {
          std::filesystem::create_symlink("/usr/bin/aria2c", data / "bin" / "aria2c");
        } else {
          std::filesystem::create_symlink(std::filesystem::path(KIVO_TEST_DIR) / "fakes" / "fake_aria2c.py",
                                          data / "bin" / "aria2c");
          write_file(home / "aria2c.json", R"([{"ignore": "SIGTERM"}, {"sleep": 120}])");
        }
        // The program's first look gets a quick answer; aria2c then gets 4 MiB slowly.
        server.routes(json::Value::array({
            {{"path", "/big.bin"}, {"size", 4 << 20}, {"range", true}, {"once", true}},
            {{"path", "/big.bin"}, {"size", 4 << 20}, {"piece", 4096}, {"pace", 0.05}},
        }));
        Program first(home.path(), {},
                      {{"KIVO_FAKE_ARIA2C_SCENARIO", (home / "aria2c.json").string()},
                       {"KIVO_FAKE_LOG", fake_log.string()}});
        auto added = first.invoke("add_downloads", R"({"items":[{"url":")" + server.url("/big.bin") +
                                                       R"(","kind":"file","quality":"","format":""}]})");
        ASSERT_EQ(added["ok"], true) << added.dump();
        ASSERT_TRUE(testing::eventually([&] {
          if (downloader.real) return server.log().size() >= 3;  // the program's two looks, then aria2c
          return read_file(fake_log).find("\"ignoring\"") != std::string::npos;
        })) << "aria2c never got to work";

        const auto began = std::chrono::steady_clock::now();
        quit.begin(first);
        // The moment is the case's own, not a wait for a state: a later start must come out
        // right at any moment of the quit, and after it.
        std::this_thread::sleep_until(began + moment);
        try {
          Program next(home.path(), {"diziri://add?url=" + link});
          EXPECT_EQ(first.child().wait().value_or(-1), 0);
          EXPECT_EQ(next.invoke("take_pending")["value"],
                    json::Value::parse(R"([{"media":[],"pageUrl":null,"title":null,"url":")" + link + R"("}])"));
        } catch (const std::exception& e) {
          ADD_FAILURE() << "the later start did not run the program: " << e.what();
        }
      }
    }
  }
}

TEST_F(InstanceTest, WindowShownUnlessExactlyMinimizedAndFirstDeepLinksQueued) {
  for (const char* argument : {"--Minimized", "--minimized=1", "-minimized"}) {
    Program program(home.path(), {argument});
    EXPECT_EQ(count_calls(program, "show_window"), 1) << argument;
  }
  Program program(home.path(), {"--minimized", "diziri://add?url=https://a.test/1", "diziri://add?url=ftp://a.test/"});
  EXPECT_EQ(count_calls(program, "show_window"), 1) << "shown by the hand-over only";
  EXPECT_EQ(program.invoke("take_pending")["value"].size(), 1u);
  auto settings = json::Value::parse(read_file(data / "settings.json"));
  EXPECT_EQ(settings["autostartInitialized"], true) << "the first run turns autostart on";
  EXPECT_TRUE(std::filesystem::exists(home / ".config/autostart/net.kivo.dizadidoru.desktop"));
  EXPECT_NE(read_file(home / ".config/mimeapps.list").find("x-scheme-handler/diziri=net.kivo.dizadidoru.desktop;"),
            std::string::npos);
}

TEST_F(InstanceTest, UserTurnedAutostartOffStaysOff) {
  {
    Program program(home.path());
    EXPECT_EQ(program.invoke("set_autostart", R"({"enabled":false})")["value"], false);
  }
  Program program(home.path());
  EXPECT_EQ(program.invoke("get_autostart")["value"], false);
  EXPECT_FALSE(std::filesystem::exists(home / ".config/autostart/net.kivo.dizadidoru.desktop"));
}

TEST_F(InstanceTest, CloseWithCloseToTrayOffEndsWithZeroAndSavesJobs) {
  write_file(data / "settings.json", R"({"closeToTray": false})");
  write_file(data / "jobs.json", "[ {\"id\": \"a\", \"status\": \"running\"} ]");
  Program program(home.path());
  // The tray comes once the page has loaded, which may be just after the program answers.
  EXPECT_TRUE(testing::eventually([&] { return count_calls(program, "build_tray") == 1; }));
  post_shell(program, "/shell/close", "{}");
  EXPECT_EQ(wait_exit(program), 0);
  EXPECT_EQ(read_file(data / "jobs.json").find("[{\"id\":\"a\""), 0u) << "written anew on the way out";
  EXPECT_NE(read_file(data / "jobs.json").find("\"status\":\"paused\""), std::string::npos);
}

TEST_F(InstanceTest, CloseWithCloseToTrayOnHidesAndTrayQuitEnds) {
  Program program(home.path());
  post_shell(program, "/shell/close", "{}");
  post_shell(program, "/shell/close", "{}");
  EXPECT_EQ(program.invoke("get_state")["ok"], true) << "still running";
  EXPECT_EQ(count_calls(program, "hide_window"), 2);
  EXPECT_EQ(count_calls(program, "notify"), 1);
  EXPECT_EQ(quit(program), 0);
}

TEST_F(InstanceTest, AShellThatCannotBeBuiltEndsTheStartWithItsReason) {
  Program first(home.path());
  const std::string port = first.base().substr(first.base().rfind(':') + 1);
  TempDir other_home;  // another user's data folder: no hand-over, its own start
  platform::os::Command cmd;
  cmd.program = KIVO_PROGRAM;
  cmd.args = {"--web-shell", "--port", port};
  cmd.env["HOME"] = other_home.path().string();
  cmd.env["XDG_DATA_HOME"] = (other_home / "data").string();
  cmd.env["XDG_CONFIG_HOME"] = (other_home / "config").string();
  cmd.env["XDG_RUNTIME_DIR"] = (other_home / "run").string();
  cmd.env["DISPLAY"] = std::nullopt;
  cmd.env["WAYLAND_DISPLAY"] = std::nullopt;
  cmd.stderr_to = platform::os::Output::pipe;
  auto child = platform::os::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  const std::string said = platform::os::read_all(child->take_stderr());
  EXPECT_EQ(child->wait().value_or(-1), 1);
  EXPECT_TRUE(said.starts_with("error while building KIVO Video Dizadidoru: ")) << said;
}

// Starts at the same instant on a fresh home, each with a link of its own, as a browser opening
// several links at once or a session starting the program while links are clicked: one start
// runs the program, every other ends, and each that ended with 0 has its link in the running
// program's pending list, those whose hand-over came before the program had finished starting too.
TEST(InstanceStartsTest, StartsAtOneInstantHandEveryLinkTheyAnsweredForToTheOneThatRuns) {
  constexpr int kRounds = 8, kStarts = 18;
  auto link = [](int i) { return "https://example.com/at-once/" + std::to_string(i); };
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir home;
    // Every start waits on the gate until all are made, then all go at once.
    const auto gate = home / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    std::vector<platform::os::Child> starts;
    for (int i = 0; i < kStarts; ++i) {
      platform::os::Command cmd;
      cmd.program = "/bin/sh";
      cmd.args = {"-c", ": < \"$0\"; exec \"$@\"", gate.string(), KIVO_PROGRAM, "--web-shell",
                  "diziri://add?url=" + link(i)};
      cmd.env = start_env(home.path());
      cmd.stdout_to = platform::os::Output::pipe;
      cmd.stderr_to = platform::os::Output::pipe;
      auto child = platform::os::spawn(cmd);
      ASSERT_TRUE(child) << child.error();
      starts.push_back(std::move(*child));
    }
    platform::os::UniqueFd opened(::open(gate.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(opened.valid());

    std::vector<std::optional<int>> codes(kStarts);
    auto ended = [&] {
      int n = 0;
      for (int i = 0; i < kStarts; ++i) {
        if (!codes[i]) codes[i] = starts[i].try_wait().value_or(std::nullopt);
        n += codes[i].has_value();
      }
      return n;
    };
    ASSERT_TRUE(testing::eventually([&] { return ended() >= kStarts - 1; })) << "one program runs, the rest end";
    int runs = -1;
    std::set<std::string> handed;
    for (int i = 0; i < kStarts; ++i) {
      if (!codes[i]) {
        runs = i;
        continue;
      }
      const auto out = platform::os::read_all(starts[i].take_stdout());
      const auto err = platform::os::read_all(starts[i].take_stderr());
      EXPECT_EQ(out, "") << "start " << i << " ran beside the first";
      if (*codes[i] == 0) {
        handed.insert(link(i));
      } else {
        EXPECT_EQ(*codes[i], 1) << err;
        EXPECT_NE(err.find("is already running"), std::string::npos) << err;
        ++refused;
      }
    }
    ASSERT_GE(runs, 0);
    const auto line = testing::read_child_line(starts[runs].take_stdout(), testing::kStateDeadline);
    ASSERT_TRUE(line.starts_with("web shell: ")) << line;
    const auto url = line.substr(std::string("web shell: ").size());
    const auto base = url.substr(0, url.find("/?token="));
    const auto token = url.substr(url.find("/?token=") + 8);
    auto answer = testing::http_request("POST", base + "/invoke/take_pending", "{}", {"X-Kivo-Token: " + token});
    const auto pending = json::Value::parse(answer.body)["value"];
    std::multiset<std::string> listed;
    for (const auto& record : pending) listed.insert(record["url"].get<std::string>());
    EXPECT_EQ(listed.count(link(runs)), 1u) << "its own link";
    for (const auto& url : handed) EXPECT_EQ(listed.count(url), 1u) << url << " was answered but is not pending";
    platform::os::kill_tree(starts[runs].pid());
    (void)starts[runs].wait();
  }
  std::printf("%d of %d later starts ended without handing over\n", refused, kRounds * (kStarts - 1));
}

// A bind mount showing `folder` read-only at `at`, for one scope (in a mount namespace of the
// test's own).
class ReadOnlyView {
 public:
  ReadOnlyView(const std::filesystem::path& folder, const std::filesystem::path& at) : at_(at) {
    std::filesystem::create_directories(at);
    if (::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      error_ = std::strerror(errno);
  }
  ~ReadOnlyView() { ::umount2(at_.c_str(), MNT_DETACH); }
  ReadOnlyView(const ReadOnlyView&) = delete;
  ReadOnlyView& operator=(const ReadOnlyView&) = delete;
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path at_;
  std::string error_;
};

// What another account (nobody) leaves at `at`: a folder, a file, or a link to a folder of its own.
enum class Left { nothing, folder, file, link };
void leave_as_another_account(Left what, const std::filesystem::path& at) {
  constexpr uid_t kOther = 65534;
  switch (what) {
    case Left::nothing:
      return;
    case Left::folder:
      std::filesystem::create_directory(at);
      ::chmod(at.c_str(), 0755);
      break;
    case Left::file:
      write_file(at, "");
      break;
    case Left::link: {
      const auto theirs = at.parent_path() / "theirs";
      std::filesystem::create_directory(theirs);
      ::chmod(theirs.c_str(), 0777);
      ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
      std::filesystem::create_directory_symlink(theirs, at);
      break;
    }
  }
  ASSERT_EQ(::lchown(at.c_str(), kOther, kOther), 0) << std::strerror(errno);
}

// A second start on the roads the lock file alone missed: the lock file removed or made unreadable
// while the first runs, the data folder seen read-only, and without a runtime folder another
// account's folder, file or link at the name in /tmp both starts once shared. The second start
// hands its link to the first and never runs beside it, and what was added in the first is still
// listed after a quit. The program runs as an ordinary account does (root's power over file modes
// dropped). Only as the machine's root in a mount namespace of the test's own (CTest runs it under
// `unshare -m`): /tmp there is the test's own, and the read-only view is a real mount.
TEST(SecondStartRoadsTest, ASecondStartHandsOverOnEveryRoadAndTheFirstsAddSurvives) {
  if (!testing::own_mount_namespace()) GTEST_SKIP() << "runs only as root in a mount namespace of its own (unshare -m)";
  ASSERT_EQ(testing::own_tmp({KIVO_PROGRAM, KIVO_TEST_DIR, std::filesystem::read_symlink("/proc/self/exe")}), "");
  const std::filesystem::path old_fallback = "/tmp/net.kivo.dizadidoru-" + std::to_string(::getuid());
  const std::map<std::string, std::optional<std::string>> no_runtime{{"XDG_RUNTIME_DIR", std::nullopt}};
  const struct Road {
    const char* name;
    Left left = Left::nothing;                      // at the old fallback name before the first start
    void (*change)(const std::filesystem::path& data) = nullptr;  // while the first runs
    bool second_sees_read_only = false;
    bool first_sees_read_only = false;
    bool runtime_folder = true;
  } roads[] = {
      {.name = "instance.lock removed", .change = [](const auto& data) { std::filesystem::remove(data / "instance.lock"); }},
      {.name = "instance.lock made unreadable", .change = [](const auto& data) { ::chmod((data / "instance.lock").c_str(), 0); }},
      {.name = "the data folder seen read-only by the second start", .second_sees_read_only = true},
      {.name = "another account's folder at the old fallback name", .left = Left::folder, .runtime_folder = false},
      {.name = "another account's file at the old fallback name", .left = Left::file, .runtime_folder = false},
      {.name = "another account's link at the old fallback name", .left = Left::link, .runtime_folder = false},
      {.name = "another account's folder at the old fallback name and a read-only data folder",
       .left = Left::folder,
       .second_sees_read_only = true,
       .first_sees_read_only = true,
       .runtime_folder = false},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    TempDir home;
    const auto data = home / ".local/share/net.kivo.dizadidoru";
    std::filesystem::create_directories(data);
    ::chmod(data.c_str(), 0700);
    const auto program = testing::as_an_account(home);
    ReadOnlyView read_only(home / ".local/share", home / "read-only-share");
    ASSERT_EQ(read_only.error(), "");
    std::filesystem::remove_all(old_fallback);
    std::filesystem::remove_all(old_fallback.parent_path() / "theirs");
    leave_as_another_account(road.left, old_fallback);

    auto env = road.runtime_folder ? std::map<std::string, std::optional<std::string>>{} : no_runtime;
    auto first_env = env, second_env = env;
    if (road.first_sees_read_only) first_env["XDG_DATA_HOME"] = (home / "read-only-share").string();
    if (road.second_sees_read_only) second_env["XDG_DATA_HOME"] = (home / "read-only-share").string();
    auto first = std::make_unique<Program>(home.path(), std::vector<std::string>{}, first_env, program);
    std::string added;
    if (!road.first_sees_read_only) {
      auto add = first->invoke("add_downloads", scheduled_add(1));
      ASSERT_EQ(add["ok"], true) << add.dump();
      added = add["value"][0].get<std::string>();
    }
    if (road.change) road.change(data);

    const std::string link = "https://example.com/second";
    auto second = start_and_wait(home.path(), {"--web-shell", "diziri://add?url=" + link}, second_env, program);
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out, "") << "it ran beside the first";
    const auto pending = first->invoke("take_pending")["value"];
    EXPECT_EQ(pending, json::Value::parse(R"([{"media":[],"pageUrl":null,"title":null,"url":")" + link + R"("}])"));
    if (road.change) {
      EXPECT_TRUE(testing::eventually([&] {
        return testing::mode_of(data / "instance.lock") == 0600u && read_file(data / "instance.lock").ends_with(".sock\n");
      })) << "the first keeps its lock file";
    }
    if (road.left != Left::nothing) {
      struct stat st {};
      ASSERT_EQ(::lstat(old_fallback.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u) << "another account's is left alone";
    }

    EXPECT_EQ(quit(*first), 0);
    if (road.first_sees_read_only) continue;
    first = std::make_unique<Program>(home.path(), std::vector<std::string>{}, env, program);
    const auto state = first->invoke("get_state");
    std::vector<std::string> listed;
    for (const auto& job : state["value"]["jobs"]) listed.push_back(job["id"].get<std::string>());
    EXPECT_EQ(listed, std::vector<std::string>{added}) << state.dump();
  }
  ::umount2("/tmp", MNT_DETACH);
}

}  // namespace
}  // namespace kivo
