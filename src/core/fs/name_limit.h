#pragma once
// How long a file name a folder takes. Any thread.
#include <climits>
#include <cstddef>
#include <filesystem>

namespace kivo::fs {

// The longest path, in bytes, the system opens (PATH_MAX counts the ending NUL).
inline constexpr std::size_t kLongestPath = PATH_MAX - 1;

// The longest file name, in bytes, that the file system holding `folder` takes (never above the
// system's NAME_MAX); a folder not made yet is asked through the nearest one above it that
// exists. 255 when nothing can tell.
std::size_t name_limit(const std::filesystem::path& folder);

// The longest name, in bytes, an entry of `folder` may have: within name_limit(folder) and within
// what the folder's path (made absolute) leaves of kLongestPath. 0 when it leaves nothing.
std::size_t name_room(const std::filesystem::path& folder);

}  // namespace kivo::fs
