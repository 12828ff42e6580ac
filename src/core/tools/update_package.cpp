/*
 * Creates the unnamed package file and appends downloaded bytes to it, counting them. create tries
 * an O_TMPFILE file in the folder and otherwise falls back to a mkostemp name that is removed at
 * once.
 */
#include "tools/update_package.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kivo::tools {

std::expected<UpdatePackage, std::string> UpdatePackage::create(const std::filesystem::path& folder) {
  auto failed = [&] {
    return std::unexpected("The update package could not be stored in " + folder.string() + ": " +
                           std::strerror(errno));
  };
  int fd = ::open(folder.c_str(), O_RDWR | O_TMPFILE | O_EXCL | O_CLOEXEC, 0600);
  // These errors mean the kernel or file system cannot make an unnamed file here; any other error
  // is reported as it is.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a fresh name, gone again before a byte is written.
    std::string name = (folder / "update-package-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0 && ::unlink(name.c_str()) != 0) {
      // errno is saved across close so that the message names the unlink failure.
      const int why = errno;
      ::close(fd);
      errno = why;
      fd = -1;
    }
  }
  if (fd < 0) return failed();
  return UpdatePackage(platform::os::UniqueFd(fd));
}

std::expected<void, std::string> UpdatePackage::append(std::string_view bytes) {
  if (!platform::os::write_all(fd_.get(), bytes)) return std::unexpected(std::string(std::strerror(errno)));
  // size_ grows only after write_all reports success.
  size_ += bytes.size();
  return {};
}

}  // namespace kivo::tools
