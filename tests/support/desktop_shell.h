#pragma once
// The program's desktop shell under test: a virtual X display (Xvfb) of the test's own, the
// program started on it in a sandbox home, and its standard output read line by line.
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

namespace kivo::testing {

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

}  // namespace kivo::testing
