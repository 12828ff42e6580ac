#pragma once
// How long a file name a folder takes. Any thread.
#include <cstddef>
#include <filesystem>

namespace kivo::fs {

// The longest file name, in bytes, that the file system holding `folder` takes (never above the
// system's NAME_MAX); a folder not made yet is asked through the nearest one above it that
// exists. 255 when nothing can tell.
std::size_t name_limit(const std::filesystem::path& folder);

}  // namespace kivo::fs
