/*
 * Asks the file system for its name limit through pathconf, climbing to parents that exist, and
 * trims it by what a folder's absolute path leaves of the longest path.
 */
#include "fs/name_limit.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace kivo::fs {

std::size_t name_limit(const std::filesystem::path& folder) {
  std::filesystem::path at = folder;
  for (;;) {
    errno = 0;
    const long limit = ::pathconf(at.c_str(), _PC_NAME_MAX);
    if (limit > 0) return std::min<std::size_t>(static_cast<std::size_t>(limit), NAME_MAX);
    // Only a missing path is climbed: /a/b/new asks /a/b; any other error, or no limit reported,
    // gives NAME_MAX.
    const bool missing = limit < 0 && (errno == ENOENT || errno == ENOTDIR);
    if (!missing || !at.has_relative_path()) return NAME_MAX;
    at = at.parent_path();
  }
}

std::size_t name_room(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  // The folder's path, a '/' and the name.
  const std::size_t path = (ec ? folder : absolute).native().size() + 1;
  if (path >= kLongestPath) return 0;
  return std::min(name_limit(folder), kLongestPath - path);
}

}  // namespace kivo::fs
