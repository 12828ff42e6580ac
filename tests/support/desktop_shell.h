#pragma once
// The program's desktop shell under test: a virtual X display (Xvfb) of the test's own, the
// program started on it in a sandbox home, and its standard output read line by line.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/process.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kivo::testing {

inline constexpr const char* kWindowTitle = "KIVO Video Dizadidoru";

inline bool on_path(const char* program) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// A started program whose stdout is read line by line; ended with its children when dropped.
class Running {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Running(platform::os::Command command) {
    command.stdout_to = platform::os::Output::pipe;
    auto child = platform::os::spawn(command);
    if (!child) return;
    child_.emplace(std::move(*child));
    out_ = child_->take_stdout();
  }
  ~Running() {
    if (child_) platform::os::kill_tree(child_->pid());
  }
  bool started() const { return child_.has_value(); }
  platform::os::Child& child() { return *child_; }
  // The next line, or nothing when none came before the deadline.
  std::optional<std::string> line(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[256];
      auto n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }
  // The exit code, once it ended before the deadline.
  std::optional<int> exit_code(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto code = child_->try_wait();
      if (!code) return std::nullopt;
      if (*code) return **code;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  std::optional<platform::os::Child> child_;
  platform::os::UniqueFd out_;
  std::string buffer_;
};

// An X display of its own for as long as it lives; name() is empty when Xvfb did not come up.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    platform::os::Command xvfb;
    xvfb.program = "Xvfb";
    xvfb.args = {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    xvfb_ = std::make_unique<Running>(xvfb);
    // Generous: on a busy machine several displays may be starting at once.
    if (auto number = xvfb_->line(std::chrono::seconds(45))) name_ = ":" + *number;
  }
  const std::string& name() const { return name_; }
  // Ends the display as a session's end does: the X server goes away under its clients.
  void end() { xvfb_.reset(); }

 private:
  std::unique_ptr<Running> xvfb_;
  std::string name_;
};

// The program with its desktop shell on `display`, HOME and the XDG folders inside `home`, no
// session bus (a test that wants one sets DBUS_SESSION_BUS_ADDRESS), and the page's loading and
// console reported on stdout.
inline platform::os::Command desktop_command(const std::filesystem::path& home, const std::string& display,
                                             std::vector<std::string> args) {
  platform::os::Command cmd;
  // WebKit writes the page's console to stderr: the shell joins it to stdout, which the test reads,
  // and execs the program in its own place (same process, so signals and kills reach it).
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "exec \"$0\" \"$@\" 2>&1", KIVO_PROGRAM};
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  cmd.env["HOME"] = home.string();
  cmd.env["XDG_DATA_HOME"] = (home / ".local/share").string();
  cmd.env["XDG_CONFIG_HOME"] = (home / ".config").string();
  cmd.env["XDG_CACHE_HOME"] = (home / ".cache").string();
  cmd.env["XDG_RUNTIME_DIR"] = (home / "run").string();
  cmd.env["DISPLAY"] = display;
  cmd.env["WAYLAND_DISPLAY"] = std::nullopt;
  cmd.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  cmd.env["KIVO_REPORT_LOAD"] = "1";  // also puts the page's console on stdout
  cmd.env["GTK_THEME"] = "Adwaita:dark";  // a desktop that prefers dark colours, as the page does by default
  cmd.env["KIVO_MAKER_SERVER"] = kNoMakerServer;
  return cmd;
}

// Waits until the program's page has loaded; the console lines before that go to `console` when
// given. False when the program ended first or the page took too long.
inline bool wait_for_page(Running& running, std::vector<std::string>* console = nullptr) {
  // Generous: several WebKit and Chromium instances may be starting at once on a busy machine.
  const auto deadline = Running::Clock::now() + std::chrono::seconds(90);
  for (;;) {
    auto line = running.line(deadline - Running::Clock::now());
    if (!line) return false;
    if (*line == "desktop shell: page loaded") return true;
    if (console) console->push_back(*line);
  }
}

// A test with the program's window: a display of its own, a sandbox home, the program started on
// it, and the tools that look at and act on the screen.
class DesktopWindowTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  // Where the window is on the screen, and its size.
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };

  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "import", "convert"})
      if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
    display_ = std::make_unique<VirtualDisplay>();
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
  }

  platform::os::Command program(std::vector<std::string> args) const {
    return desktop_command(home.path(), display_->name(), std::move(args));
  }

  // Starts the program and waits until its page has loaded; console lines before that are kept.
  std::unique_ptr<Running> start(std::vector<std::string> args = {}) { return start_command(program(std::move(args))); }
  std::unique_ptr<Running> start_command(platform::os::Command command) {
    auto running = std::make_unique<Running>(std::move(command));
    EXPECT_TRUE(running->started());
    EXPECT_TRUE(wait_for_page(*running, &console_)) << "the page did not load";
    return running;
  }

  // The screen's pixels down one column, as "RRGGBB" texts.
  std::vector<std::string> column(const std::filesystem::path& shot, int x, int y, int height) const {
    return pixels(shot, x, y, 1, height);
  }
  // The screen's pixels along one row, from the left.
  std::vector<std::string> row(const std::filesystem::path& shot, int x, int y, int width) const {
    return pixels(shot, x, y, width, 1);
  }

  // A rectangle's pixels row by row, as "RRGGBB" texts.
  std::vector<std::string> pixels(const std::filesystem::path& shot, int x, int y, int width, int height) const {
    auto text = tool("convert", {shot.string(), "-crop",
                                 std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                                     std::to_string(y),
                                 "+repage", "-depth", "8", "txt:-"});
    std::vector<std::string> found;
    // Past the header line ("# ImageMagick pixel enumeration: ..."), one "#RRGGBB" per pixel.
    for (std::size_t at = text.find('#', text.find('\n')); at != std::string::npos; at = text.find('#', at + 1))
      found.push_back(text.substr(at + 1, 6));
    return found;
  }

  // One pixel of a screenshot, as "RRGGBB".
  std::string pixel(const std::filesystem::path& shot, int x, int y) const {
    return tool("convert", {shot.string(), "-format", "%[hex:p{" + std::to_string(x) + "," + std::to_string(y) + "}]",
                            "info:"});
  }

  // Runs a command line tool on the display and gives its standard output.
  std::string tool(const std::string& name, std::vector<std::string> args) const {
    platform::os::Command cmd;
    cmd.program = name;
    cmd.args = std::move(args);
    cmd.env["DISPLAY"] = display_->name();
    cmd.stdout_to = platform::os::Output::pipe;
    auto child = platform::os::spawn(cmd);
    if (!child) return {};
    auto text = platform::os::read_all(child->take_stdout());
    (void)child->wait();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The main window's X id, once it exists (and is mapped, when `visible`).
  std::optional<unsigned long> window(bool visible, Clock::duration limit = kStateDeadline) const {
    const auto deadline = Clock::now() + limit;
    do {
      std::vector<std::string> args{"search"};
      if (visible) args.push_back("--onlyvisible");
      args.insert(args.end(), {"--name", std::string("^") + kWindowTitle + "$"});
      auto found = tool("xdotool", args);
      if (!found.empty()) return std::stoul(found.substr(0, found.find('\n')));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (Clock::now() < deadline);
    return std::nullopt;
  }

  Geometry geometry(unsigned long id) const {
    const auto text = tool("xdotool", {"getwindowgeometry", "--shell", std::to_string(id)});
    auto value = [&](const std::string& key) {
      auto at = text.find(key + "=");
      return at == std::string::npos ? 0 : std::stoi(text.substr(at + key.size() + 1));
    };
    return {value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
  }

  TempDir home;
  std::filesystem::path data = home / ".local/share/net.kivo.dizadidoru";
  std::vector<std::string> console_;
  std::unique_ptr<VirtualDisplay> display_;
};

}  // namespace kivo::testing
