/*
 * Sums the sizes of the files below a folder by walking it recursively. The current chain of
 * ancestors is kept as device and inode pairs. A link that leads back into that chain adds 0
 * instead of looping.
 */
#include "fs/folder_size.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>
#include <vector>

namespace kivo::fs {
namespace {

// `parents` holds the folders being summed above this one, so a link back up is not followed forever.
std::uint64_t folder_size_below(const std::filesystem::path& folder, std::vector<std::pair<dev_t, ino_t>>& parents) {
  struct stat self {};
  // A folder that cannot be stat'ed adds 0.
  if (::stat(folder.c_str(), &self) != 0) return 0;
  for (const auto& p : parents)
    if (p == std::pair(self.st_dev, self.st_ino)) return 0;
  parents.emplace_back(self.st_dev, self.st_ino);

  std::uint64_t total = 0;
  std::error_code ec;
  // A listing error stops this folder's sum at what was counted so far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // `is_directory` follows links, so a link to a folder is descended into.
    if (it->is_directory(type_ec)) {
      total += folder_size_below(it->path(), parents);
    } else {
      struct stat st {};
      // `lstat` gives a link's own size, not the size of its target.
      if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  // Only ancestors are blocked: one folder reached by two sibling links is counted twice.
  parents.pop_back();
  return total;
}

}  // namespace

std::uint64_t folder_size(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return 0;
  std::vector<std::pair<dev_t, ino_t>> parents;
  return folder_size_below(folder, parents);
}

}  // namespace kivo::fs
