#include "fs/known_state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fs/private_folder.h"
#include "fs/state_file.h"

namespace kivo::fs {

KnownStateFile::KnownStateFile(std::filesystem::path file, std::size_t max_bytes, std::chrono::milliseconds settle)
    : file_(std::move(file)), max_bytes_(max_bytes), known_(settle) {}

void KnownStateFile::found_at_start() {
  auto bytes = read_state_file(file_, max_bytes_);
  bytes_.reset();
  known_.doubt();
  if (bytes) bytes_ = std::move(*bytes);
}

std::expected<void, std::string> KnownStateFile::save(std::string_view bytes) {
  auto saved = [&]() -> std::expected<void, std::string> {
    if (file_.has_parent_path())
      if (auto made = make_private_folder(file_.parent_path()); !made) return made;
    return save_state_file(file_, bytes, max_bytes_);
  }();
  if (!saved) {
    unsaved_ = true;
    return saved;
  }
  unsaved_ = false;
  refused_.reset();
  bytes_ = std::string(bytes);
  struct stat st {};
  if (::lstat(file_.c_str(), &st) == 0) known_.wrote(st);
  else known_.doubt();
  return {};
}

bool KnownStateFile::known() {
  struct stat st {};
  if (::lstat(file_.c_str(), &st) != 0) return errno == ENOENT && !bytes_;
  if (!bytes_ || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != bytes_->size()) return false;
  if (known_.trusted(st)) return true;
  // Opened as a start opens it: one this account may no longer read is not the file written.
  const int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::array<std::string_view, 1> text{*bytes_};
  const bool same = known_.confirm(fd, st, [&](int f, off_t from) { return holds_exactly(f, text, from); });
  ::close(fd);
  return same;
}

void KnownStateFile::keep(const std::function<std::string()>& text) {
  if (!unsaved_ && known()) return;
  if (refused_ && *refused_ == name_mark(file_)) return;
  if (!save(text())) refused_ = name_mark(file_);
}

}  // namespace kivo::fs
