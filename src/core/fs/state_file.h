#pragma once
// The program's JSON state files. Any thread; callers serialise writes of one file.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::fs {

// Writes `bytes` to <name>.json.tmp beside `file` and renames it over `file`. On a failed write
// the old file is left as it was.
std::expected<void, std::string> write_replacing(const std::filesystem::path& file, std::string_view bytes);

// The whole file, or nothing when it cannot be read (missing included).
std::optional<std::string> read_whole(const std::filesystem::path& file);

// Moves a file that exists but could not be used to <file>.bad, so that the next save does not
// silently destroy what the user had. Errors are ignored.
void keep_aside_as_bad(const std::filesystem::path& file);

}  // namespace kivo::fs
