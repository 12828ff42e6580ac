/*
 * Spawns serve_folder.py on the given folder and reads its port from the first line it prints,
 * waiting at most 30 s; spawning failure or an empty line throws. The destructor kills the child's
 * whole process tree, and url() builds addresses from the port.
 */
#pragma once
// tests/fakes/serve_folder.py for one fixture: a folder served as it is on 127.0.0.1, so a test can
// change a page between two requests by writing the file.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/os/process.h"
#include "support/child_lines.h"

namespace kivo::testing {

class FolderServer {
 public:
  explicit FolderServer(const std::filesystem::path& folder) {
    platform::os::Command cmd{.program = "/usr/bin/python3",
                              .args = {(std::filesystem::path(KIVO_TEST_DIR) / "fakes" / "serve_folder.py").string(),
                                       folder.string()},
                              .stdout_to = platform::os::Output::pipe};
    auto child = platform::os::spawn(cmd);
    if (!child) throw std::runtime_error("could not start the folder server: " + child.error());
    child_.emplace(std::move(*child));
    out_ = child_->take_stdout();
    const std::string line = read_child_line(out_, std::chrono::seconds(30));
    // read_child_line gives an empty line when nothing came in time.
    if (line.empty()) throw std::runtime_error("the folder server gave no port");
    // A non-numeric line makes std::stoi throw.
    port_ = std::stoi(line);
  }
  ~FolderServer() {
    if (child_) platform::os::kill_tree(child_->pid());
  }
  // Copies are deleted so only one object ever kills the child.
  FolderServer(const FolderServer&) = delete;
  FolderServer& operator=(const FolderServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::optional<platform::os::Child> child_;
  platform::os::UniqueFd out_;
  int port_ = 0;
};

}  // namespace kivo::testing
