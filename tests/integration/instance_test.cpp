// The whole program (web shell) as one instance per user: a second start hands its deep links to
// the first and ends; the window is shown unless started with exactly --minimized; closing and
// the tray's Quit end the program with 0 and jobs saved.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "support/http.h"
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

class InstanceTest : public ::testing::Test {
 protected:
  // Runs the program again as a second start would, with `env` changed on top of the sandbox's,
  // and waits for its end; one that runs on is killed at the deadline.
  Ended second_start(std::vector<std::string> args,
                     const std::map<std::string, std::optional<std::string>>& env = {}) {
    platform::os::Command cmd;
    cmd.program = KIVO_PROGRAM;
    cmd.args = std::move(args);
    cmd.env = start_env(home.path());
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
  // The program may end before it answers this request: only how it ends counts.
  testing::http_request("POST", program.base() + "/shell/tray", R"({"item":"quit"})",
                        {"X-Kivo-Token: " + program.token()});
  EXPECT_EQ(wait_exit(program), 0);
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

}  // namespace
}  // namespace kivo
