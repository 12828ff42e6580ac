/*
 * Makes folders and files this account's alone: a folder is created 0700 and then checked through
 * stat, and a file is opened with O_CREAT and then set to 0600, so the umask decides neither mode.
 */
#include "fs/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kivo::fs {

std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
  auto failed = [&](const std::string& why) {
    return std::unexpected("Could not create the folder " + folder.string() + ": " + why);
  };
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return failed(ec.message());
  const bool made = ::mkdir(folder.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return failed(std::strerror(errno));
  // Followed if it is a link: a user may keep the folder on another disk.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return failed(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return failed("something else is at its name");
  // An existing folder keeps only its owner bits: 0755 becomes 0700, 0500 stays 0500; chmod runs
  // only for a folder this account owns, and its failure is ignored.
  const mode_t mode = made ? 0700 : st.st_mode & 0700;
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode) (void)::chmod(folder.c_str(), mode);
  return {};
}

int open_private_file(const std::filesystem::path& file, int flags) {
  const int fd = ::open(file.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st {};
  // The mode is checked on the descriptor, so a file already at the name is narrowed too.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
  return fd;
}

}  // namespace kivo::fs
