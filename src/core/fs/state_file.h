#pragma once
// The program's JSON state files. Any thread; callers serialise writes of one file.
//
// A state file is only ever read when it is a regular file of sane size, opened without following
// a link and without blocking, so a folder, a FIFO, a link to a device or a huge file in its place
// can neither stall the program nor fill its memory: it is unusable, and is kept aside.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivo::fs {

// Size limits: a small state file (settings, tool versions, lists), and jobs.json, which must hold
// ten thousand jobs with long titles and links.
inline constexpr std::size_t kSmallStateFileLimit = 4u << 20;
inline constexpr std::size_t kJobsFileLimit = 64u << 20;

// Writes `bytes` to <name>.json.tmp beside `file` and renames it over `file`. The temporary file is
// created fresh (whatever was at its name is removed first, a link is never followed), so nothing
// planted there can redirect the save. On a failed write the old file is left as it was.
std::expected<void, std::string> write_replacing(const std::filesystem::path& file, std::string_view bytes);
// The same with the bytes given in pieces, written one after the other (no copy is joined first).
std::expected<void, std::string> write_replacing(const std::filesystem::path& file,
                                                 std::span<const std::string_view> pieces);

// Why a state file gave no text: nothing is there, or something is there that cannot be used.
enum class ReadFault : std::uint8_t { missing, unusable };

// The whole file when it is a regular file of at most `max_bytes`.
std::expected<std::string, ReadFault> read_state_file(const std::filesystem::path& file, std::size_t max_bytes);

// As read_state_file, without telling a missing file from an unusable one.
std::optional<std::string> read_whole(const std::filesystem::path& file, std::size_t max_bytes = kSmallStateFileLimit);

// Moves whatever is at `file` (a damaged file, a folder, a FIFO, a link) aside to
// <file>.bad-<UTC time>, so that the next save does not silently destroy what the user had; a
// second one kept aside never replaces the first. Errors are ignored.
void keep_aside_as_bad(const std::filesystem::path& file);

}  // namespace kivo::fs
