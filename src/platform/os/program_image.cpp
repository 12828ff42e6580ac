/*
 * Reads the running program's path from /proc/self/exe and replaces the process with another
 * program: exec_program builds argv and envp, flushes the C streams and marks descriptors above 2
 * close-on-exec before calling execve.
 */
#include "platform/os/program_image.h"

#include "platform/os/own_environment.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kivo::platform::os {
namespace {

void mark_descriptors_close_on_exec() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one descriptor at a time.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  // Without a usable limit from sysconf, descriptors 3 to 4095 are checked.
  for (int fd = 3; fd < (limit > 0 ? limit : 4096); ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

std::expected<std::filesystem::path, std::string> running_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("The program's own path could not be read: " + ec.message());
  return path;
}

std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  // With no args, argv[0] is the program path, so argv is never empty.
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);
  // The new program starts from the environment this one was given, as any program it starts does.
  auto env = environment_for_children();
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Output still buffered here would be lost once execve replaces the process.
  std::fflush(stdout);
  std::fflush(stderr);
  mark_descriptors_close_on_exec();
  ::execve(program.c_str(), argv.data(), envp.data());
  // Reached only when execve failed; errno holds its reason.
  return std::strerror(errno);
}

}  // namespace kivo::platform::os
