// The whole program (web shell) as one instance per user: a second start hands its deep links to
// the first and ends; the window is shown unless started with exactly --minimized; closing and
// the tray's Quit end the program with 0 and jobs saved.
#include <gtest/gtest.h>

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

class InstanceTest : public ::testing::Test {
 protected:
  // Runs the program again in the same sandbox, as a second start would, and gives its exit code.
  int second_start(std::vector<std::string> args) {
    platform::os::Command cmd;
    cmd.program = KIVO_PROGRAM;
    cmd.args = std::move(args);
    cmd.env["HOME"] = home.path().string();
    cmd.env["XDG_DATA_HOME"] = (home / ".local" / "share").string();
    cmd.env["XDG_CONFIG_HOME"] = (home / ".config").string();
    cmd.env["XDG_RUNTIME_DIR"] = (home / "run").string();
    cmd.env["DISPLAY"] = std::nullopt;
    cmd.env["WAYLAND_DISPLAY"] = std::nullopt;
    auto child = platform::os::spawn(cmd);
    if (!child) return -1;
    return child->wait().value_or(-1);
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
  EXPECT_EQ(second_start({"--web-shell", "diziri://add?url=https%3A%2F%2Fexample.com%2Fwatch%3Fv%3D1&title=two+words"}),
            0);
  EXPECT_EQ(first.invoke("take_pending")["value"],
            json::Value::parse(
                R"([{"media":[],"pageUrl":null,"title":"two words","url":"https://example.com/watch?v=1"}])"));
  EXPECT_GE(count_calls(first, "show_window"), 1) << "the hand-over brings the window forward";
  EXPECT_EQ(first.invoke("take_pending")["value"], json::Value::array());
  EXPECT_EQ(second_start({}), 0) << "a bare second start only shows the window";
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
