#pragma once
// Files read, written and copied whole through descriptors that are close-on-exec from the moment
// they are opened. std::fstream and std::filesystem::copy_file cannot ask for that, and every
// descriptor without it passes to any program started meanwhile from another thread: the web
// view starts its processes leaving all of the program's other descriptors open. Any thread.
//
// Errors are the system's description ("No such file or directory").
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::platform::os {

// The whole of `file` (a link is followed); "File too large" when it holds more than `max_bytes`.
// Reads to the end, so files of the kernel's (whose size shows as 0) come whole too.
std::expected<std::string, std::string> read_file(const std::filesystem::path& file, std::size_t max_bytes);

// Creates `file`, or empties it, and writes `bytes`; a write or close that fails is an error.
std::expected<void, std::string> write_file(const std::filesystem::path& file, std::string_view bytes);

// Copies the regular file `from` to `to`, which must not exist yet, with `from`'s permissions
// where the file system holds them. What was written of `to` stays on a failure: the caller
// removes it.
std::expected<void, std::string> copy_new_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies the folder `from` with everything in it (folders and regular files; anything else is
// refused) to `to`, which must not exist yet, each with its permissions where the file system
// holds them. What was written of `to` stays on a failure: the caller removes it.
std::expected<void, std::string> copy_new_folder(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether `err`, from a change of mode of a file or folder of this account's, says that its file
// system holds no modes: FAT refuses the change (EPERM), a FUSE disk may not offer it (ENOSYS).
// The entry is then used with the modes the disk gives it.
bool mode_not_held(int err);

}  // namespace kivo::platform::os
