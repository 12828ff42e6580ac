#pragma once
// Runs the built program with the web shell in a sandbox home, and calls its commands.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "json/parse.h"
#include "platform/os/process.h"
#include "support/child_lines.h"
#include "support/http.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo::testing {

// Where a program under test looks for the maker's server unless a test names its stand-in: a
// loopback port nothing listens on, so no test ever reaches the real server.
inline constexpr const char* kNoMakerServer = "https://127.0.0.1:1";

// The program to start as an ordinary account runs it (a script in `dir` when the test is root):
// root's power to read and write a file whatever its modes is dropped, so that a file the program
// cannot read shows.
inline std::filesystem::path as_an_account(const TempDir& dir) {
  if (::geteuid() != 0) return KIVO_PROGRAM;
  const auto script = dir / "as-an-account";
  write_file(script, "#!/bin/sh\nexec setpriv --inh-caps=-all --bounding-set=-dac_override,-dac_read_search -- \"" KIVO_PROGRAM
                     "\" \"$@\"\n");
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  return script;
}

class Program {
 public:
  // Starts the program with HOME and the XDG folders inside `home`; `env` sets (or, with nothing,
  // removes) further variables; `program` is the program file to start; `cwd` is the folder it is
  // started from (the test's by default).
  explicit Program(const std::filesystem::path& home, std::vector<std::string> extra_args = {},
                   const std::map<std::string, std::optional<std::string>>& env = {},
                   const std::filesystem::path& program = KIVO_PROGRAM,
                   std::optional<std::filesystem::path> cwd = std::nullopt) {
    platform::os::Command cmd;
    cmd.program = program.string();
    cmd.args = {"--web-shell"};
    cmd.args.insert(cmd.args.end(), extra_args.begin(), extra_args.end());
    cmd.env["HOME"] = home.string();
    cmd.env["XDG_DATA_HOME"] = (home / ".local" / "share").string();
    cmd.env["XDG_CONFIG_HOME"] = (home / ".config").string();
    cmd.env["XDG_RUNTIME_DIR"] = (home / "run").string();
    cmd.env["DISPLAY"] = std::nullopt;
    cmd.env["WAYLAND_DISPLAY"] = std::nullopt;
    cmd.env["KIVO_MAKER_SERVER"] = kNoMakerServer;
    for (const auto& [name, value] : env) cmd.env[name] = value;
    cmd.stdout_to = platform::os::Output::pipe;
    cmd.cwd = std::move(cwd);
    auto child = platform::os::spawn(cmd);
    if (!child) throw std::runtime_error("could not start the program: " + child.error());
    child_.emplace(std::move(*child));
    out_ = child_->take_stdout();
    take_address(read_line(kStateDeadline));
  }
  ~Program() {
    if (child_) platform::os::kill_tree(child_->pid());
  }

  // POST /invoke/<name>; gives the whole answer object. `limit` bounds the wait for the answer.
  json::Value invoke(const std::string& name, const std::string& args = "{}",
                     std::chrono::seconds limit = kStateDeadline) {
    auto a = http_request("POST", base_ + "/invoke/" + name, args, {"X-Kivo-Token: " + token_}, {}, limit.count());
    if (!a.error.empty() || a.status != 200) throw std::runtime_error("invoke failed: " + a.error + " " + a.body);
    return json::Value::parse(a.body);
  }
  std::string invoke_raw(const std::string& name, const std::string& args = "{}") {
    return http_request("POST", base_ + "/invoke/" + name, args, {"X-Kivo-Token: " + token_}).body;
  }
  // Ends the program with a signal and waits for it.
  int kill_and_wait() {
    platform::os::kill_tree(child_->pid());
    auto code = child_->wait();
    child_.reset();
    return code ? *code : -1;
  }
  // After the program replaced itself (exec keeps the process and its output), takes the new
  // start's address and calls that one from now on.
  void follow_restart(std::chrono::milliseconds limit = kStateDeadline) { take_address(read_line(limit)); }
  platform::os::Child& child() { return *child_; }
  const std::string& base() const { return base_; }
  const std::string& token() const { return token_; }

 private:
  void take_address(const std::string& line) {
    const std::string prefix = "web shell: ";
    if (line.empty()) throw std::runtime_error("the program gave no web shell address: it ended, or took past the deadline");
    if (!line.starts_with(prefix)) throw std::runtime_error("unexpected first line: " + line);
    url_ = line.substr(prefix.size());
    auto q = url_.find("/?token=");
    base_ = url_.substr(0, q);
    token_ = url_.substr(q + 8);
  }
  std::string read_line(std::chrono::milliseconds limit) { return read_child_line(out_, limit); }

  std::optional<platform::os::Child> child_;
  platform::os::UniqueFd out_;
  std::string url_, base_, token_;
};

}  // namespace kivo::testing
