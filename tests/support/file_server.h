#pragma once
// The loopback file server of tests/fakes/file_server.py, started for one test fixture: routes
// are set per test, and every request it saw can be read back with its headers.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "json/value.h"
#include "platform/os/process.h"
#include "support/http.h"

namespace kivo::testing {

// The Python that runs the fakes: Debian's own when present (it starts fastest), else PATH's.
inline std::string python_program() {
  std::error_code ec;
  return std::filesystem::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
}

class FileServer {
 public:
  FileServer() {
    platform::os::Command cmd;
    cmd.program = python_program();
    cmd.args = {std::string(KIVO_TEST_DIR) + "/fakes/file_server.py"};
    cmd.stdout_to = platform::os::Output::pipe;
    auto child = platform::os::spawn(cmd);
    if (!child) throw std::runtime_error("could not start the file server: " + child.error());
    child_.emplace(std::move(*child));
    out_ = child_->take_stdout();
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(out_.get(), &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~FileServer() {
    if (child_) platform::os::kill_tree(child_->pid());
  }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  std::uint16_t port() const { return port_; }
  // http://<host>:<port><path>
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  // Replaces the route table (a JSON list, see file_server.py) and forgets the requests seen.
  void routes(const json::Value& list) {
    http_request("POST", url("/__routes"), list.dump());
    http_request("POST", url("/__reset"));
  }
  // Every request seen since the last routes() call: [{method, path, host, headers}].
  json::Value log() const { return json::Value::parse(http_request("GET", url("/__log")).body); }

 private:
  std::optional<platform::os::Child> child_;
  platform::os::UniqueFd out_;
  std::uint16_t port_ = 0;
};

}  // namespace kivo::testing
