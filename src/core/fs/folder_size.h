#pragma once
// The size of a folder's contents on disk. Any thread; reads the disk.
#include <cstdint>
#include <filesystem>

namespace kivo::fs {

// The total size of the files below `folder` (links to folders followed, a link back up counted
// once); 0 when it cannot be listed.
std::uint64_t folder_size(const std::filesystem::path& folder);

}  // namespace kivo::fs
