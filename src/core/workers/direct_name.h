#pragma once
// The name a direct file is downloaded and saved under. Its part carries the name, and names are
// made beside the part: aria2c's control file "<name>.aria2" (written as "<name>.aria2__temp"
// first and renamed), the connections record "<name>.connections"; the finished file may get
// " (1)" up to " (9999)" where the name is taken. A name leaves room for the longest of them,
// so each can be made on the folder's file system and within the system's path limit. Any thread.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::workers {

// The longest a direct file's name may be in characters (what stored jobs and the page expect).
inline constexpr std::size_t kDirectNameChars = 180;
// The most bytes a name made beside a part adds to the part's own name.
inline constexpr std::size_t kBesidePartBytes = 12;
// The fewest bytes a part's name is given; a folder that leaves less is refused.
inline constexpr std::size_t kShortestPartName = 16;

// The longest name, in bytes, a part may have where names may take `room` bytes (see
// queue::job_name_room); 0 when that leaves none.
std::size_t part_name_bytes(std::size_t room);

// `wanted` made a safe name for a direct file whose names may take `room` bytes: cleaned and cut
// to at most kDirectNameChars characters and part_name_bytes(room) bytes, its extension kept.
std::string direct_file_name(std::string_view wanted, std::size_t room);
// The same for a file to be downloaded into `folder` (before its job exists).
std::string direct_file_name(std::string_view wanted, const std::filesystem::path& folder);
// The same before the folder is known: within what most file systems take.
std::string direct_file_name(std::string_view wanted);

}  // namespace kivo::workers
