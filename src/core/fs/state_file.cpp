#include "fs/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <climits>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "fs/private_folder.h"

namespace kivo::fs {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, giving the close's own error.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string system_error() { return std::strerror(errno); }

// "20250131T235959Z", the moment of keeping a file aside.
std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &utc);
  return out;
}

}  // namespace

std::expected<void, std::string> write_replacing(const std::filesystem::path& file, std::string_view bytes) {
  return write_replacing(file, std::span<const std::string_view>(&bytes, 1));
}

std::expected<void, std::string> write_replacing(const std::filesystem::path& file,
                                                 std::span<const std::string_view> pieces) {
  std::string tmp = file.string() + ".tmp";
  // A leftover of an earlier save, or a link planted at the name, goes first; O_EXCL then refuses
  // whatever is there still (a folder) or appears in between, instead of writing through it, and
  // a fresh name is taken.
  ::unlink(tmp.c_str());
  Fd fd(open_private_file(tmp, O_WRONLY | O_EXCL));
  for (int n = 1; fd.get() < 0 && errno == EEXIST && n <= 20; ++n) {
    tmp = file.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    ::unlink(tmp.c_str());
    fd = Fd(open_private_file(tmp, O_WRONLY | O_EXCL));
  }
  if (fd.get() < 0) return std::unexpected(system_error());
  // A write that fails leaves no partial file behind.
  auto failed = [&] {
    std::string why = system_error();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(why));
  };
  // Up to IOV_MAX pieces a call; a short write goes on from the byte where it stopped.
  std::vector<iovec> batch;
  std::size_t next = 0;     // the first piece not yet in a batch
  std::size_t skipped = 0;  // bytes of pieces[next] already written
  while (next < pieces.size()) {
    batch.clear();
    for (std::size_t i = next; i < pieces.size() && batch.size() < IOV_MAX; ++i) {
      const std::size_t from = i == next ? skipped : 0;
      if (pieces[i].size() > from)
        batch.push_back({const_cast<char*>(pieces[i].data() + from), pieces[i].size() - from});
    }
    if (batch.empty()) break;
    ssize_t n = ::writev(fd.get(), batch.data(), static_cast<int>(batch.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed();
    }
    auto left = static_cast<std::size_t>(n);
    while (next < pieces.size() && left >= pieces[next].size() - skipped) {
      left -= pieces[next].size() - skipped;
      skipped = 0;
      ++next;
    }
    skipped += left;
  }
  if (fd.close() != 0) return failed();
  if (::rename(tmp.c_str(), file.c_str()) != 0) return failed();
  return {};
}

std::expected<void, std::string> save_state_file(const std::filesystem::path& file, std::string_view bytes,
                                                 std::size_t max_bytes) {
  if (bytes.size() > max_bytes) return std::unexpected(std::string("it has grown too large"));
  return write_replacing(file, bytes);
}

std::expected<std::string, ReadFault> read_state_file(const std::filesystem::path& file, std::size_t max_bytes) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno == ENOENT ? ReadFault::missing : ReadFault::unusable);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::size_t>(st.st_size) > max_bytes)
    return std::unexpected(ReadFault::unusable);
  // One read of the size fstat gave, into a buffer that is not zeroed first (jobs.json runs to
  // megabytes); the spare byte shows a file that grew meanwhile.
  std::string out;
  std::size_t got = 0;
  bool broken = false;
  auto fill = [&](char* buf, std::size_t room) {
    while (got < room) {
      ssize_t n = ::read(fd.get(), buf + got, room - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken = n < 0;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    return got;
  };
  for (std::size_t room = static_cast<std::size_t>(st.st_size) + 1;; room *= 2) {
    out.resize_and_overwrite(room, fill);
    if (broken || got > max_bytes) return std::unexpected(ReadFault::unusable);
    if (got < room) return out;
  }
}

std::optional<std::string> read_whole(const std::filesystem::path& file, std::size_t max_bytes) {
  auto bytes = read_state_file(file, max_bytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void keep_aside_as_bad(const std::filesystem::path& file) {
  const std::string base = file.string() + ".bad-" + utc_stamp();
  // Never over an earlier one kept aside in the same second.
  for (int n = 1; n < 100; ++n) {
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EEXIST) return;
  }
}

}  // namespace kivo::fs
