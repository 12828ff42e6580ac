#pragma once
// A file that the program wrote and knows by what it holds (jobs.json, its journal, settings.json,
// follows.json): whatever is put at its name later (an older copy put back, the same file written
// over in place, even at the same size, emptied, deleted) is never taken for it.
//
// Reading the whole file at every check would cost what it has grown to. A check that finds the
// file as it was when last found whole (its device, inode, size and change time) does not read it
// again once that reading began long enough after that change time was first seen: any write after
// it sets a change time of its own, however coarse the file system's clock. Until then each check
// reads the file.
//
// A file that only its owner appends to (the journal) is not read whole after each append: the
// bytes it held before the append, known at the check the append made first, are taken as they
// were, and a check reads only what the owner's appends added since. A write by another program
// into those older bytes within the same tick of the file system's clock as one of the owner's
// appends (a few milliseconds) is the one change that this leaves unseen; any later write, and any
// that changes the size or puts another file at the name, is seen.
//
// Threads: one at a time (the owner serialises its checks).
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::fs {

// Whether the file open at `fd` holds exactly `pieces` (each convertible to std::string_view), one
// after the other, and no more; the first `from` bytes of both are taken as equal, unread.
template <class Pieces>
bool holds_exactly(int fd, const Pieces& pieces, off_t from = 0) {
  std::string buffer(64 * 1024, '\0');
  auto piece = std::begin(pieces);
  const auto end = std::end(pieces);
  std::size_t in_piece = 0;  // bytes of *piece already compared
  for (auto skip = static_cast<std::size_t>(from); skip > 0 && piece != end; ++piece) {
    const std::size_t size = std::string_view(*piece).size();
    if (skip < size) {
      in_piece = skip;
      break;
    }
    skip -= size;
  }
  auto skip_done = [&] {
    while (piece != end && in_piece == std::string_view(*piece).size()) {
      ++piece;
      in_piece = 0;
    }
  };
  for (off_t at = from;;) {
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

// What is at a name, as far as a change of it matters: what lstat failed with, or the thing's
// device, inode, type and size and when it last changed.
std::array<std::int64_t, 6> name_mark(const std::filesystem::path& file);

// How long a write refused at a name that shows nothing new waits before it is tried again: a disk
// that was full shows nothing at the name once space returns.
inline constexpr std::chrono::seconds kRefusedWriteRetry{3};

// A write of a whole state file that was refused (a full disk, a folder at the name, a data folder
// that cannot be written): tried again once the name shows something else (name_mark), and on a
// slow beat, not at every check; a folder at the name only once it is gone.
class RefusedWrite {
 public:
  explicit RefusedWrite(std::chrono::milliseconds retry = kRefusedWriteRetry) : retry_(retry) {}

  // The write at `file` was refused just now.
  void refused(const std::filesystem::path& file);
  // A write went through.
  void clear() { mark_.reset(); }
  // Whether a write at `file` is still to wait: refused, and since then neither the name changed
  // nor `retry` passed (nor ever, while a folder stands at the name).
  bool waits(const std::filesystem::path& file) const;

 private:
  const std::chrono::milliseconds retry_;
  std::optional<std::array<std::int64_t, 6>> mark_;  // the name when the write was refused
  std::chrono::steady_clock::time_point at_{};
};

class KnownFile {
 public:
  // `settle`: how long after a change time was first seen a reading of the file makes it known by
  // its stat; two seconds cover the coarsest clocks of the file systems in use.
  explicit KnownFile(std::chrono::milliseconds settle = std::chrono::seconds(2)) : settle_(settle) {}

  // Whether `at_name` (the stat of what is at the name) is the file as last found whole, beyond
  // doubt: no reading is needed.
  bool trusted(const struct stat& at_name) const { return trusted_ == mark_of(at_name); }
  // Whether the file open at `fd`, which `at_name` found at the name, is the one known: `holds`
  // reads it through `fd` from the offset it is given (0, or where the owner's appends began, see
  // appended) and tells whether it holds what the owner last wrote; the file must not have changed
  // meanwhile.
  bool confirm(int fd, const struct stat& at_name, const std::function<bool(int fd, off_t from)>& holds);
  // The owner has just written the file whose stat is `st`: it holds what the owner knows, but its
  // stat is not yet beyond doubt.
  void wrote(const struct stat& st);
  // The owner has just appended to the file that `before` found at the name, and the check that
  // found it (trusted, or confirm) showed it to hold what the owner knew; `after` is its stat once
  // the append returned. A check that finds it so reads only the bytes appended. An `after` that
  // shows more than the append made (another file, another size) leaves it to a whole reading.
  void appended(const struct stat& before, const struct stat& after, std::size_t bytes);
  // Its stat is no longer trusted (the next check reads the file again, whole).
  void doubt() {
    trusted_.reset();
    appended_.reset();
  }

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
  // The file as the owner's appends left it, and where they began.
  struct Appended {
    Mark mark;
    off_t from;
  };
  void saw(const Mark& mark, std::chrono::steady_clock::time_point at);

  const std::chrono::milliseconds settle_;
  std::optional<Mark> trusted_;  // the file as last found whole, beyond doubt
  std::optional<Appended> appended_;
  Mark seen_{};                  // the file as last seen, and when that was first seen
  std::chrono::steady_clock::time_point seen_at_{};
};

}  // namespace kivo::fs
