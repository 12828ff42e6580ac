#pragma once
// A file of the list that the program wrote and knows by what it holds (jobs.json, its journal):
// whatever is put at its name later (an older copy put back, the same file written over in place,
// even at the same size, emptied, deleted) is never taken for it.
//
// Reading the whole file at every check would cost what it has grown to. A check that finds the
// file as it was when last found whole (its device, inode, size and change time) does not read it
// again once that reading began long enough after that change time was first seen: any write after
// it sets a change time of its own, however coarse the file system's clock. Until then each check
// reads the file.
//
// Threads: one at a time (the owner serialises its checks).
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::queue {

// Whether the file open at `fd` holds exactly `pieces` (each convertible to std::string_view), one
// after the other, and no more.
template <class Pieces>
bool holds_exactly(int fd, const Pieces& pieces) {
  std::string buffer(64 * 1024, '\0');
  auto piece = std::begin(pieces);
  const auto end = std::end(pieces);
  std::size_t in_piece = 0;  // bytes of *piece already compared
  auto skip_done = [&] {
    while (piece != end && in_piece == std::string_view(*piece).size()) {
      ++piece;
      in_piece = 0;
    }
  };
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    at += n;
    for (std::string_view got(buffer.data(), static_cast<std::size_t>(n)); !got.empty();) {
      skip_done();
      if (piece == end) return false;
      const std::string_view want(*piece);
      const std::size_t k = std::min(got.size(), want.size() - in_piece);
      if (got.substr(0, k) != want.substr(in_piece, k)) return false;
      got.remove_prefix(k);
      in_piece += k;
    }
  }
  skip_done();
  return piece == end;
}

class KnownFile {
 public:
  // `settle`: how long after a change time was first seen a reading of the file makes it known by
  // its stat; two seconds cover the coarsest clocks of the file systems in use.
  explicit KnownFile(std::chrono::milliseconds settle = std::chrono::seconds(2)) : settle_(settle) {}

  // Whether `at_name` (the stat of what is at the name) is the file as last found whole, beyond
  // doubt: no reading is needed.
  bool trusted(const struct stat& at_name) const { return trusted_ == mark_of(at_name); }
  // Whether the file open at `fd`, which `at_name` found at the name, is the one known: `holds`
  // reads it through `fd` and tells whether it holds what the owner last wrote; the file must not
  // have changed meanwhile.
  bool confirm(int fd, const struct stat& at_name, const std::function<bool(int)>& holds);
  // The owner has just written the file whose stat is `st`: it holds what the owner knows, but its
  // stat is not yet beyond doubt.
  void wrote(const struct stat& st);
  // Its stat is no longer trusted (the next check reads the file again).
  void doubt() { trusted_.reset(); }

 private:
  // What a file's stat tells of it.
  struct Mark {
    dev_t dev;
    ino_t ino;
    off_t size;
    std::int64_t changed_s;
    long changed_ns;
    bool operator==(const Mark&) const = default;
  };
  static Mark mark_of(const struct stat& st) {
    return Mark{st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  }

  const std::chrono::milliseconds settle_;
  std::optional<Mark> trusted_;  // the file as last found whole, beyond doubt
  Mark seen_{};                  // the file as last seen, and when that was first seen
  std::chrono::steady_clock::time_point seen_at_{};
};

}  // namespace kivo::queue
