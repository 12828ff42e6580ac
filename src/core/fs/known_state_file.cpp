/*
 * Keeps one state file as the program last wrote or found it. bytes_ holds the text known to be at
 * the name, known_ tells when a stat alone shows it unchanged, and refused_ paces retries of a
 * beat write that failed. save and write put new text in place and record its stat. keep, on each
 * beat, writes text() only when a state is owed, or when neither known() nor take_as_found()
 * accepts what stands at the name.
 */
#include "fs/known_state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fs/private_folder.h"
#include "fs/state_file.h"

namespace kivo::fs {

KnownStateFile::KnownStateFile(std::filesystem::path file, std::size_t max_bytes, Accepts accepts,
                               std::chrono::milliseconds settle, std::chrono::milliseconds retry)
    : file_(std::move(file)), max_bytes_(max_bytes), accepts_(std::move(accepts)), known_(settle), refused_(retry) {}

void KnownStateFile::found_at_start() {
  auto bytes = read_state_file(file_, max_bytes_);
  // A missing or unusable file leaves bytes_ empty, so known() then holds only while nothing is at
  // the name; doubt makes the first check read the file whole.
  bytes_.reset();
  known_.doubt();
  if (bytes) bytes_ = std::move(*bytes);
}

std::expected<void, std::string> KnownStateFile::save(std::string_view bytes, IfRefused if_refused) {
  auto saved = write(bytes);
  // Only a failed save marked owed makes the next keep write even though the file is as known.
  if (!saved && if_refused == IfRefused::owed) owed_ = true;
  return saved;
}

std::expected<void, std::string> KnownStateFile::write(std::string_view bytes) {
  auto saved = [&]() -> std::expected<void, std::string> {
    // A folder that cannot be made returns its error before the file is touched.
    if (file_.has_parent_path())
      if (auto made = make_private_folder(file_.parent_path()); !made) return made;
    return save_state_file(file_, bytes, max_bytes_);
  }();
  if (!saved) return saved;
  // Success settles any owed state and ends the pacing of an earlier refusal.
  owed_ = false;
  refused_.clear();
  bytes_ = std::string(bytes);
  struct stat st {};
  // This stat, taken after the rename, is where KnownFile starts; without it nothing is trusted
  // and the next check reads the file whole.
  if (::lstat(file_.c_str(), &st) == 0) known_.wrote(st);
  else known_.doubt();
  return {};
}

bool KnownStateFile::known() {
  struct stat st {};
  // Nothing at the name is as known only when nothing was known there; any other lstat error
  // counts as a change.
  if (::lstat(file_.c_str(), &st) != 0) return errno == ENOENT && !bytes_;
  // A size unlike bytes_ settles it unread: 120 bytes known, 0 at the name after emptying, gives
  // false.
  if (!bytes_ || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != bytes_->size()) return false;
  if (known_.trusted(st)) return true;
  // Opened as a start opens it: one this account may no longer read is not the file written.
  const int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::array<std::string_view, 1> text{*bytes_};
  // confirm decides whether to read from offset 0 or only what appends added.
  const bool same = known_.confirm(fd, st, [&](int f, off_t from) { return holds_exactly(f, text, from); });
  ::close(fd);
  return same;
}

bool KnownStateFile::take_as_found() {
  auto bytes = read_state_file(file_, max_bytes_);
  if (!bytes || !accepts_(*bytes)) return false;
  bytes_ = std::move(*bytes);
  known_.doubt();
  refused_.clear();
  return true;
}

void KnownStateFile::keep(const std::function<std::string()>& text) {
  // take_as_found runs only when known() fails, so a hand-written record the start accepts is
  // kept, not overwritten.
  if (!owed_ && (known() || take_as_found())) return;
  if (refused_.waits(file_)) return;
  // The name's mark at refusal lets waits hold off until it changes or the retry time passes.
  if (!write(text())) refused_.refused(file_);
}

}  // namespace kivo::fs
