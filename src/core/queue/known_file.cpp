#include "queue/known_file.h"

namespace kivo::queue {

bool KnownFile::confirm(int fd, const struct stat& at_name, const std::function<bool(int)>& holds) {
  const Mark mark = mark_of(at_name);
  const auto began = std::chrono::steady_clock::now();
  if (mark != seen_) {
    seen_ = mark;
    seen_at_ = began;
  }
  struct stat after {};
  if (!holds(fd) || ::fstat(fd, &after) != 0 || mark_of(after) != mark) return false;
  // A change after `began` lies at least this long after the one that set the change time seen:
  // it sets another.
  if (began - seen_at_ >= settle_) trusted_ = mark;
  return true;
}

void KnownFile::wrote(const struct stat& st) {
  trusted_.reset();
  seen_ = mark_of(st);
  seen_at_ = std::chrono::steady_clock::now();
}

}  // namespace kivo::queue
