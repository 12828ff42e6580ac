#pragma once
// The loopback file server of tests/fakes/file_server.py, started for one test fixture: routes
// are set per test, and every request it saw can be read back with its headers. Over TLS it
// stands in for the maker's server, with a certificate authority of this test run alone.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "json/value.h"
#include "platform/os/process.h"
#include "support/child_lines.h"
#include "support/http.h"

namespace kivo::testing {

// The Python that runs the fakes: Debian's own when present (it starts fastest), else PATH's.
inline std::string python_program() {
  std::error_code ec;
  return std::filesystem::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
}

// A folder for the TLS stand-ins' certificates, made once per test program and shared by all.
inline const std::filesystem::path& tls_folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kivo-tls-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no folder for the test certificates");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(tls_folder(), ec);
    });
    return std::filesystem::path(pattern);
  }();
  return folder;
}

class FileServer {
 public:
  enum class Scheme { http, https };

  explicit FileServer(Scheme scheme = Scheme::http) : scheme_(scheme) {
    platform::os::Command cmd;
    cmd.program = python_program();
    cmd.args = {std::string(KIVO_TEST_DIR) + "/fakes/file_server.py"};
    if (scheme == Scheme::https) {
      cmd.args.push_back("--tls");
      cmd.args.push_back(tls_folder().string());
    }
    cmd.stdout_to = platform::os::Output::pipe;
    auto child = platform::os::spawn(cmd);
    if (!child) throw std::runtime_error("could not start the file server: " + child.error());
    child_.emplace(std::move(*child));
    out_ = child_->take_stdout();
    const std::string line = read_child_line(out_, std::chrono::seconds(60));
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~FileServer() {
    if (child_) platform::os::kill_tree(child_->pid());
  }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  std::uint16_t port() const { return port_; }
  // <scheme>://<host>:<port><path>
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(scheme_ == Scheme::https ? "https" : "http") + "://" + host + ":" + std::to_string(port_) +
           path;
  }
  // The certificate authority that signed an https server's certificate (empty for http).
  std::string ca_file() const { return scheme_ == Scheme::https ? (tls_folder() / "ca.pem").string() : ""; }
  // Replaces the route table (a JSON list, see file_server.py) and forgets the requests seen.
  void routes(const json::Value& list) {
    http_request("POST", url("/__routes"), list.dump(), {}, ca_file());
    http_request("POST", url("/__reset"), {}, {}, ca_file());
  }
  // Every request seen since the last routes() call: [{method, path, host, headers}].
  json::Value log() const { return json::Value::parse(http_request("GET", url("/__log"), {}, {}, ca_file()).body); }

 private:
  Scheme scheme_;
  std::optional<platform::os::Child> child_;
  platform::os::UniqueFd out_;
  std::uint16_t port_ = 0;
};

}  // namespace kivo::testing
