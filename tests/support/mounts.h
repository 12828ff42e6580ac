#pragma once
// Real mounts for tests (a full disk, a read-only folder): made only in a user and mount
// namespace of the test's own (CTest runs such tests under `unshare -rm`), never in the machine's.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace kivo::testing {

// Whether this test may mount: only in a user namespace of its own (never the machine's, where
// the identity map covers every id), and only where the mount succeeds.
inline bool may_mount() {
  std::ifstream map("/proc/self/uid_map");
  std::string line;
  std::getline(map, line);
  if (line.find("4294967295") != std::string::npos) return false;
  TempDir probe;
  if (::mount("tmpfs", probe.path().c_str(), "tmpfs", 0, "size=64k") != 0) return false;
  ::umount2(probe.path().c_str(), MNT_DETACH);
  return true;
}

// Whether this process is the machine's root in a mount namespace of its own: mounting a block
// device (the exFAT program, over a loop device) or acting as other accounts needs that root.
inline bool own_mount_namespace() {
  if (::geteuid() != 0) return false;
  std::ifstream map("/proc/self/uid_map");
  std::string line;
  std::getline(map, line);
  if (line.find("4294967295") == std::string::npos) return false;  // a user namespace
  std::error_code ec;
  const auto mine = std::filesystem::read_symlink("/proc/self/ns/mnt", ec);
  const auto parents = std::filesystem::read_symlink("/proc/" + std::to_string(::getppid()) + "/ns/mnt", ec);
  return !ec && !mine.empty() && mine != parents;
}

// A fresh tmpfs on /tmp for the rest of this mount namespace's life (for tests of names the program
// takes in /tmp itself). What of the old /tmp holds `keep` (the program, the test's own files: a
// checkout cloned under /tmp) is bound back into it, so those stay where they were. Gives why it
// failed; empty when /tmp is the test's own.
inline std::string own_tmp(std::initializer_list<std::filesystem::path> keep) {
  std::set<std::string> tops;  // the entries of the old /tmp that hold something kept
  for (const auto& path : keep) {
    const auto inside = std::filesystem::absolute(path).lexically_normal().lexically_relative("/tmp");
    if (!inside.empty() && *inside.begin() != "..") tops.insert(inside.begin()->string());
  }
  const int old_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (old_tmp < 0) return std::strerror(errno);
  std::string error;
  if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777,size=64m") != 0) error = std::strerror(errno);
  for (const auto& top : tops) {
    if (!error.empty()) break;
    const auto to = std::filesystem::path("/tmp") / top;
    const auto from = "/proc/self/fd/" + std::to_string(old_tmp) + "/" + top;
    std::error_code ec;
    if (std::filesystem::is_directory(from, ec)) {
      std::filesystem::create_directory(to, ec);
    } else {
      std::ofstream{to};
    }
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      error = "binding " + to.string() + " back: " + std::strerror(errno);
  }
  ::close(old_tmp);
  return error;
}

// A small disk (a tmpfs of `size`, as its option takes it: "6m") mounted on `at`, made with its
// parents, for one scope. Only where may_mount() holds.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& at, const std::string& size) : at_(at) {
    std::filesystem::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (error_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Why the mount failed; empty when it is there.
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path at_;
  std::string error_;
};

// Writes `file` until its disk is full, to the last byte.
inline void fill_disk(const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) throw std::runtime_error("could not create " + file.string() + ": " + std::strerror(errno));
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string block(4096, 'x');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  while (std::fwrite("x", 1, 1, f) == 1) {
  }
  std::fclose(f);
}

}  // namespace kivo::testing
