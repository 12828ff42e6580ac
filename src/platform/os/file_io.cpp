#include "platform/os/file_io.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/os/process.h"

namespace kivo::platform::os {
namespace {

std::unexpected<std::string> system_error(int code = errno) { return std::unexpected(std::string(std::strerror(code))); }

UniqueFd open_to_read(const std::filesystem::path& file) {
  return UniqueFd(::open(file.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
}

// Reads into `out` until it holds `count` bytes more or the file ends; false on a read error.
bool read_into(int fd, std::string& out, std::size_t count) {
  const std::size_t start = out.size();
  out.resize(start + count);
  std::size_t got = 0;
  while (got < count) {
    char* into = out.data() + start + got;
    const ssize_t n = ::read(fd, into, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(start + got);
  return true;
}

// Copies what is left of `in` to `out`: in the kernel where it can, through a buffer where not.
bool copy_rest(int in, int out) {
  bool in_kernel = true;
  for (;;) {
    ssize_t n = 0;
    if (in_kernel) {
      n = ::sendfile(out, in, nullptr, 1 << 30);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        in_kernel = false;
        continue;
      }
    } else {
      char buffer[1 << 16];
      n = ::read(in, buffer, sizeof buffer);
      if (n > 0 && !write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
  }
}

// Gives `fd` the permissions `mode`; on a file system that holds none, it keeps the disk's own.
bool set_mode(int fd, mode_t mode) { return ::fchmod(fd, mode) == 0 || mode_not_held(errno); }

}  // namespace

bool mode_not_held(int err) { return err == EPERM || err == ENOSYS || err == EOPNOTSUPP; }

std::expected<std::string, std::string> read_file(const std::filesystem::path& file, std::size_t max_bytes) {
  UniqueFd fd = open_to_read(file);
  if (!fd.valid()) return system_error();
  std::string text;
  // In growing steps, so that a file that says nothing of its size costs no more than it holds;
  // the byte past the limit shows a file that is too large.
  for (std::size_t step = 1 << 14;; step = std::min<std::size_t>(step * 2, 1 << 24)) {
    const std::size_t before = text.size();
    const std::size_t want = std::min(step, max_bytes + 1 - before);
    if (!read_into(fd.get(), text, want)) return system_error();
    if (text.size() > max_bytes) return system_error(EFBIG);
    if (text.size() - before < want) return text;
  }
}

std::expected<void, std::string> write_file(const std::filesystem::path& file, std::string_view bytes) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd.valid() || !write_all(fd.get(), bytes)) return system_error();
  if (::close(fd.release()) != 0) return system_error();
  return {};
}

std::expected<void, std::string> copy_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd in = open_to_read(from);
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0) return system_error();
  if (!S_ISREG(st.st_mode)) return system_error(EINVAL);
  // Owner-only until it is whole; then the permissions of the original.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600));
  if (!out.valid() || !copy_rest(in.get(), out.get()) || !set_mode(out.get(), st.st_mode & 07777)) return system_error();
  if (::close(out.release()) != 0) return system_error();
  return {};
}

std::expected<void, std::string> copy_new_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return system_error();
  if (!S_ISDIR(st.st_mode)) return system_error(ENOTDIR);
  // Owner-only until it is whole, as a file is.
  if (::mkdir(to.c_str(), 0700) != 0) return system_error();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    const auto inside = to / it->path().filename();
    std::expected<void, std::string> copied;
    if (type == std::filesystem::file_type::directory) {
      copied = copy_new_folder(it->path(), inside);
    } else if (type == std::filesystem::file_type::regular) {
      copied = copy_new_file(it->path(), inside);
    } else {
      return system_error(EINVAL);
    }
    if (!copied) return copied;
  }
  if (ec) return system_error(ec.value());
  UniqueFd folder(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid() || !set_mode(folder.get(), st.st_mode & 07777)) return system_error();
  return {};
}

}  // namespace kivo::platform::os
