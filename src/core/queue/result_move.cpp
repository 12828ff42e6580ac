#include "queue/result_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <optional>

#include "fs/disk_faults.h"
#include "fs/name_limit.h"
#include "platform/os/file_io.h"
#include "platform/os/process.h"
#include "text/clean.h"
#include "text/unicode.h"

namespace kivo::queue {
namespace {

namespace stdfs = std::filesystem;
using platform::os::UniqueFd;

// The file system lacks the call, or the call lacks the flag.
bool call_missing(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Whether the entry at `to` is still the one `claim` has open.
bool still_claimed(const stdfs::path& to, int claim) {
  struct stat mine {}, now {};
  return ::fstat(claim, &mine) == 0 && ::lstat(to.c_str(), &now) == 0 && mine.st_dev == now.st_dev &&
         mine.st_ino == now.st_ino;
}

// Makes an empty entry of our own at `to` (a file, or a folder for a folder) and gives it open.
// Held open, it keeps its inode number: a FUSE file system may give an entry that nothing holds
// another number at its next lookup, and the claim would then pass for another program's.
// Nothing, with errno set, when the name is taken or cannot be made.
std::optional<UniqueFd> claim_name(const stdfs::path& to, bool folder) {
  if (!folder) {
    UniqueFd file(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return std::nullopt;
    return file;
  }
  if (::mkdir(to.c_str(), 0700) != 0) return std::nullopt;
  UniqueFd held(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held.valid()) {
    const int err = errno;
    ::rmdir(to.c_str());  // only while empty: never another program's that holds something
    errno = err;
    return std::nullopt;
  }
  return held;
}

// Claims `to` with an empty entry of our own, then renames `from` over it: for a file system that
// neither refuses a taken name in a rename nor has hard links. Gives 0 or an errno value, EEXIST
// when the name is taken. Another program that puts its own entry at the name before the rename
// has it, and the claim is removed only while it is still ours. (One that replaces the claim
// between that look and the rename loses its entry; no call closes that gap on such a file
// system. A FUSE file system may keep the claim, replaced while open, under a hidden name until
// it is closed.)
int rename_over_claim(const stdfs::path& from, const stdfs::path& to, bool folder, SaveTrail* trail) {
  // Written down first: a save cut short between the claim and the rename leaves the claim for
  // the job's next save (or the next start, or the job's removal) to take back.
  if (trail) trail->claim(to);
  struct Settle {
    SaveTrail* trail;
    ~Settle() {
      if (trail) trail->claim(std::nullopt);
    }
  } settle{trail};
  auto claim = claim_name(to, folder);
  if (!claim) return errno;
  if (!still_claimed(to, claim->get())) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  int err = errno;
  if (still_claimed(to, claim->get())) {
    folder ? ::rmdir(to.c_str()) : ::unlink(to.c_str());
    // A file system that will not rename over an entry has no way to save here without replacing.
    if (err == EEXIST || err == ENOTEMPTY) err = EOPNOTSUPP;
  } else if (err == ENOTEMPTY) {
    err = EEXIST;  // another program put something into the claimed folder: the name is theirs
  }
  return err;
}

// Renames without ever replacing an existing entry. Gives 0 or an errno value (EEXIST: taken).
int rename_no_replace(const stdfs::path& from, const stdfs::path& to, bool folder, SaveTrail* trail) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (!call_missing(err)) return err;
  // Without no-replace renames: a hard link fails on a taken name just the same (folders have none).
  if (!folder) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return 0;
    }
    err = errno;
    if (err != EPERM && !call_missing(err)) return err;  // EPERM: this file system has no hard links
  }
  return rename_over_claim(from, to, folder, trail);
}

// Copies a result from another file system under a hidden name beside its destination, so that no
// half-copied file or folder ever carries the destination's name; gives the copy's path.
std::expected<stdfs::path, std::string> copy_beside(const stdfs::path& from, const stdfs::path& folder,
                                                    const std::string& id, bool is_folder, SaveTrail* trail) {
  const auto part = folder / hidden_copy_name(id);
  if (trail) trail->copy(folder);
  std::error_code ec;
  stdfs::remove_all(part, ec);  // left by an earlier attempt of this job's
  auto copied = is_folder ? platform::os::copy_new_folder(from, part) : platform::os::copy_new_file(from, part);
  if (!copied) {
    stdfs::remove_all(part, ec);
    if (trail) trail->copy(std::nullopt);
    return std::unexpected(copied.error());
  }
  return part;
}

// Moves what `from` holds into the empty folder `to`: its files renamed (a file system that loses
// a renamed folder's contents keeps a renamed file's), its folders made anew. Gives 0 or an errno
// value.
int move_entries(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  for (stdfs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    const stdfs::path inside = to / it->path().filename();
    if (type == stdfs::file_type::directory) {
      if (::mkdir(inside.c_str(), 0700) != 0) return errno;
      if (const int err = move_entries(it->path(), inside); err != 0) return err;
    } else if (::rename(it->path().c_str(), inside.c_str()) != 0) {
      return errno;
    }
  }
  return ec ? ec.value() : 0;
}

// A folder saved onto a file system whose folder renames lose what they hold: copied beside its
// destination under the hidden name, then moved into a folder made at the first free name, entry
// by entry; the source goes last. Only the moves, not the copy, show under the destination's name
// before it is whole.
std::expected<stdfs::path, std::string> fill_new_folder(const stdfs::path& result, const stdfs::path& folder,
                                                        const std::string& name, const std::string& id,
                                                        SaveTrail* trail) {
  auto part = copy_beside(result, folder, id, true, trail);
  if (!part) return std::unexpected(part.error());
  std::error_code ec;
  auto give_up = [&](int err) -> std::expected<stdfs::path, std::string> {
    stdfs::remove_all(*part, ec);
    if (trail) trail->copy(std::nullopt);
    return std::unexpected(std::string(err ? std::strerror(err) : "no free file name is left"));
  };
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto dest = free_destination(folder, name);
    if (!dest) return give_up(0);
    if (trail) trail->fill(*dest);
    // A folder made with mkdir is never one that was there: it is the claim, with nothing to replace.
    if (::mkdir(dest->c_str(), 0700) != 0) {
      const int err = errno;
      if (trail) trail->fill(std::nullopt);
      if (err == EEXIST) continue;
      return give_up(err);
    }
    if (const int err = move_entries(*part, *dest); err != 0) {
      stdfs::remove_all(*dest, ec);
      if (trail) trail->fill(std::nullopt);
      return give_up(err);
    }
    if (trail) trail->fill(std::nullopt);  // whole: from here on it is the user's
    stdfs::remove_all(*part, ec);
    if (trail) trail->copy(std::nullopt);
    stdfs::remove_all(result, ec);
    return *dest;
  }
  return give_up(0);
}

}  // namespace

std::optional<stdfs::path> free_destination(const stdfs::path& folder, const std::string& name) {
  std::error_code ec;
  auto taken = [&](const stdfs::path& p) { return stdfs::exists(stdfs::symlink_status(p, ec)); };
  if (!taken(folder / name)) return folder / name;
  const std::size_t limit = fs::name_limit(folder);
  std::string stem = name, ext;
  // An extension too long to keep beside a number is shortened with the rest of the name.
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0 && name.size() - dot + 8 < limit) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 1; n <= 9999; ++n) {
    // A name at the length limit gives up the end of its stem to make room for the number.
    const std::string suffix = fmt::format(" ({}){}", n, ext);
    const std::string_view kept = text::cut_utf8(stem, limit - suffix.size());
    auto candidate = folder / fmt::format("{}{}", kept, suffix);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

// Two jobs finishing the same name at once are settled by the no-replace rename (or the claim):
// the one that loses moves on to the next number.
std::expected<stdfs::path, std::string> move_result(const stdfs::path& result, const stdfs::path& folder,
                                                    const std::string& id, SaveTrail* trail) {
  // The job names its file in text (jobs.json, the page, and the paths the page hands back to
  // open, show or play it), so a name that is not valid UTF-8 is delivered as the nearest one that
  // is: each invalid sequence becomes U+FFFD, the rest of the name and the contents stay. A name
  // made elsewhere (a torrent's) that starts with a dot loses it, so the user sees the file.
  std::string name = text::unhidden(text::to_valid_utf8(result.filename().string()));
  if (name.empty()) name = "download";
  std::error_code ec;
  const bool is_folder = stdfs::is_directory(result, ec);
  if (is_folder && fs::disk_faults(folder).folder_renames) return fill_new_folder(result, folder, name, id, trail);
  stdfs::path source = result;
  std::optional<stdfs::path> copied;  // the hidden copy, once the result crossed file systems
  auto give_up = [&](std::string why) -> std::expected<stdfs::path, std::string> {
    if (copied) {
      stdfs::remove_all(*copied, ec);
      if (trail) trail->copy(std::nullopt);
    }
    return std::unexpected(std::move(why));
  };
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto dest = free_destination(folder, name);
    if (!dest) return give_up("no free file name is left");
    const int err = rename_no_replace(source, *dest, is_folder, trail);
    if (err == 0) {
      if (copied) {
        if (trail) trail->copy(std::nullopt);
        stdfs::remove_all(result, ec);  // a failed delete of the source is ignored
      }
      return *dest;
    }
    if (err == EEXIST) continue;  // another job took the name between the look and the rename
    // A result that cannot be renamed (another file system, a source that may not be unlinked) is
    // copied instead; the copy's error, if any, is the move's.
    if (!copied) {
      auto copy = copy_beside(result, folder, id, is_folder, trail);
      if (!copy) return give_up(copy.error());
      copied = *copy;
      source = *copy;
      continue;
    }
    return give_up(std::strerror(err));
  }
  return give_up("no free file name is left");
}

}  // namespace kivo::queue
