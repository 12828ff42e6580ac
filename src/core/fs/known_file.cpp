/*
 * Records what a path looks like on disk to tell whether a file is still the one last written or
 * checked. `name_mark` captures the path's identity, type, size and change time. RefusedWrite
 * holds off a new write while the path is unchanged since a refusal. KnownFile marks a file as
 * trusted once `confirm` finds its content holds and the mark has not changed for `settle_`.
 * `appended` records an exact append so that `confirm` checks only from where the append began.
 */
#include "fs/known_file.h"

#include <cerrno>

namespace kivo::fs {

std::array<std::int64_t, 6> name_mark(const std::filesystem::path& file) {
  struct stat st {};
  // A failed lstat gives the errno with zeros, so two failures with the same errno compare equal.
  if (::lstat(file.c_str(), &st) != 0) return {errno, 0, 0, 0, 0, 0};
  return {0,
          static_cast<std::int64_t>(st.st_dev),
          static_cast<std::int64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_mode),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

void RefusedWrite::refused(const std::filesystem::path& file) {
  mark_ = name_mark(file);
  at_ = std::chrono::steady_clock::now();
}

bool RefusedWrite::waits(const std::filesystem::path& file) const {
  // A refusal is not repeated once the path has changed.
  if (!mark_ || *mark_ != name_mark(file)) return false;
  // No write replaces a folder: only its removal helps, and that shows at the name.
  if (S_ISDIR(static_cast<mode_t>((*mark_)[3]))) return true;
  return std::chrono::steady_clock::now() - at_ < retry_;
}

void KnownFile::saw(const Mark& mark, std::chrono::steady_clock::time_point at) {
  // The time is kept only for a new mark, so `seen_at_` is when the mark was first seen.
  if (mark == seen_) return;
  seen_ = mark;
  seen_at_ = at;
}

bool KnownFile::confirm(int fd, const struct stat& at_name, const std::function<bool(int, off_t)>& holds) {
  const Mark mark = mark_of(at_name);
  const auto began = std::chrono::steady_clock::now();
  saw(mark, began);
  // After an exact append to this same file, only the bytes from the old end are checked.
  const off_t from = appended_ && appended_->mark == mark ? appended_->from : 0;
  struct stat after {};
  // The file must still match the mark after the check; a change made during it refuses.
  if (!holds(fd, from) || ::fstat(fd, &after) != 0 || mark_of(after) != mark) return false;
  // A change after `began` lies at least this long after the one that set the change time seen:
  // it sets another.
  if (began - seen_at_ >= settle_) trusted_ = mark;
  return true;
}

void KnownFile::wrote(const struct stat& st) {
  doubt();
  seen_ = mark_of(st);
  seen_at_ = std::chrono::steady_clock::now();
}

void KnownFile::appended(const struct stat& before, const struct stat& after, std::size_t bytes) {
  wrote(after);
  // Recorded only when it is the same file and it grew by exactly `bytes`. With size 100, 20 bytes
  // and size 120 after, `from` is 100.
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
      after.st_size != before.st_size + static_cast<off_t>(bytes))
    return;
  appended_ = Appended{mark_of(after), before.st_size};
}

}  // namespace kivo::fs
