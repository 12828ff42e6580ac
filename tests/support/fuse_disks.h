#pragma once
// Disks as users plug them in, made by the tests themselves: exFAT through FUSE (exfat-fuse, as
// many USB sticks and cards are mounted) and FAT through a FUSE program that refuses every change
// of mode (fusefat, its folders shown 0755 as a desktop mounts FAT). Each disk is an image file
// beside its mount point, mounted by its FUSE program running in the foreground as a child of
// this test that is killed when the test ends, however it ends. Only in a mount namespace of the
// test's own (CTest runs such tests under `unshare -m`), so no mount ever reaches the machine's.
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "support/mounts.h"
#include "support/waiting.h"

namespace kivo::testing {

class FuseDisk {
 public:
  enum class Kind { exfat, fat };

  // Makes an image of `megabytes` beside `at`, formats it and mounts it on `at` (made with its
  // parents). Only where own_mount_namespace() holds.
  FuseDisk(Kind kind, const std::filesystem::path& at, unsigned megabytes = 64)
      : kind_(kind), at_(at), image_(at.parent_path() / (at.filename().string() + ".img")) {
    std::filesystem::create_directories(at);
    {
      std::ofstream(image_, std::ios::binary).close();
      std::filesystem::resize_file(image_, std::uintmax_t{megabytes} << 20);
    }
    if (!run({kind == Kind::exfat ? "/usr/sbin/mkfs.exfat" : "/usr/sbin/mkfs.vfat", image_.string()})) {
      error_ = "the image could not be formatted";
      return;
    }
    mount();
  }
  ~FuseDisk() { unmount(); }
  FuseDisk(const FuseDisk&) = delete;
  FuseDisk& operator=(const FuseDisk&) = delete;

  // Why the disk is not there; empty when it is mounted.
  const std::string& error() const { return error_; }

  // Unmounts the disk, its FUSE program ending with all it wrote in the image, and mounts it
  // again, as when the card is taken out and put back: what is read then is what the image
  // holds. Nothing may hold a file on it open. False (with error() saying why) when it is not
  // there again.
  bool remount() {
    if (!error_.empty()) return false;
    if (::umount2(at_.c_str(), 0) != 0) {
      error_ = std::string("the disk could not be unmounted: ") + std::strerror(errno);
      return false;
    }
    end_program();
    mount();
    return error_.empty();
  }

 private:
  void mount() {
    std::vector<std::string> fuse;
    if (kind_ == Kind::exfat) {
      std::string device;
      if (!attach_loop(image_, device)) return;
      fuse = {"/usr/sbin/mount.exfat-fuse", "-d", device, at_.string()};
    } else {
      fuse = {"/usr/bin/fusefat", "-f", "-o", "rw+,umask=022", image_.string(), at_.string()};
    }
    program_ = start_tied(fuse);
    if (program_ <= 0) {
      error_ = "the FUSE program did not start";
      return;
    }
    bool ended = false;
    const bool mounted = eventually(
        [&] {
          ended = ::waitpid(program_, nullptr, WNOHANG) == program_;
          return ended || mounted_now();
        },
        std::chrono::seconds(30));
    if (ended) program_ = 0;
    loop_.reset();  // from now on the mount holds the loop device, which goes with it
    if (!mounted || ended) error_ = "the disk was not mounted";
  }

  void unmount() {
    if (::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
    end_program();
  }

  // Waits for the FUSE program to end once its disk is unmounted (killing it after 30 s).
  void end_program() {
    if (program_ <= 0) return;
    if (!eventually([&] { return ::waitpid(program_, nullptr, WNOHANG) == program_; }, std::chrono::seconds(30))) {
      ::kill(program_, SIGKILL);
      ::waitpid(program_, nullptr, 0);
    }
    program_ = 0;
  }

  bool mounted_now() const {
    struct stat here {}, parent {};
    return ::stat(at_.c_str(), &here) == 0 && ::stat(at_.parent_path().c_str(), &parent) == 0 &&
           here.st_dev != parent.st_dev;
  }

  // Starts `argv` with its output thrown away, killed when this test's process ends.
  static pid_t start_tied(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }

  static bool run(const std::vector<std::string>& argv) {
    const pid_t pid = start_tied(argv);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // A loop device over `image` that detaches itself once nothing holds it; kept open in `loop_`
  // until the mount holds it.
  bool attach_loop(const std::filesystem::path& image, std::string& device) {
    platform::os::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    platform::os::UniqueFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!control.valid() || !backing.valid()) {
      error_ = std::string("no loop device: ") + std::strerror(errno);
      return false;
    }
    // Another process may take the free device first: then the next one.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int n = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
      if (n < 0) break;
      device = "/dev/loop" + std::to_string(n);
      platform::os::UniqueFd loop(::open(device.c_str(), O_RDWR | O_CLOEXEC));
      if (!loop.valid() || ::ioctl(loop.get(), LOOP_SET_FD, backing.get()) != 0) continue;
      loop_info64 info{};
      info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (::ioctl(loop.get(), LOOP_SET_STATUS64, &info) != 0) {
        ::ioctl(loop.get(), LOOP_CLR_FD, 0);
        break;
      }
      loop_ = std::move(loop);
      return true;
    }
    error_ = std::string("no loop device: ") + std::strerror(errno);
    return false;
  }

  Kind kind_;
  std::filesystem::path at_;
  std::filesystem::path image_;
  pid_t program_ = 0;
  platform::os::UniqueFd loop_;
  std::string error_;
};

}  // namespace kivo::testing
