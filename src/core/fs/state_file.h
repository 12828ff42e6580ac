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
#include <type_traits>
#include <utility>

namespace kivo::fs {

// Size limits: a small state file (settings, tool versions), and a list (jobs.json, which must hold
// ten thousand jobs with long titles and links, follows.json a thousand channels with long names).
// A save refuses to write more than its file's limit, so what the program wrote it reads back.
inline constexpr std::size_t kSmallStateFileLimit = 4u << 20;
inline constexpr std::size_t kListFileLimit = 64u << 20;
// jobs.json and its journal: more than an add may take the list to (queue::kJobsListLimit), for what
// downloads add to their own jobs and for a list that a full journal made larger.
inline constexpr std::size_t kJobsFileLimit = 128u << 20;

// Writes `bytes` to <file>.tmp and renames it over `file`; the file is the owner's alone (0600,
// whatever the umask) from the moment its temporary is made. The temporary file is created fresh
// (whatever was at its name is removed first, a link is never followed), so nothing planted there
// can redirect the save; when the name stays taken (a folder there) a fresh name beside it is used.
// On a failed write the old file is left as it was and the error's text (the system's) is given.
std::expected<void, std::string> write_replacing(const std::filesystem::path& file, std::string_view bytes);
// The same with the bytes given in pieces, written one after the other (no copy is joined first).
std::expected<void, std::string> write_replacing(const std::filesystem::path& file,
                                                 std::span<const std::string_view> pieces);

// write_replacing for a state file that load_state_file reads with `max_bytes`: a text longer than
// that is refused, so that the file is never one that the program cannot read back.
std::expected<void, std::string> save_state_file(const std::filesystem::path& file, std::string_view bytes,
                                                 std::size_t max_bytes);

// Why a state file gave no text: nothing is there, or something is there that cannot be used.
enum class ReadFault : std::uint8_t { missing, unusable };

// The whole file when it is a regular file of at most `max_bytes`.
std::expected<std::string, ReadFault> read_state_file(const std::filesystem::path& file, std::size_t max_bytes);

// A state file's value as the program reads it at start: nothing when the file is missing; when
// something is there that is not a regular file of at most `max_bytes`, or that `parse` (text ->
// std::expected<T, std::string>) refuses, it is kept aside (keep_aside_as_bad) and gives nothing,
// so that the next save cannot destroy it.
template <class T>
struct StateRead {
  std::optional<T> value;
  bool kept_aside = false;
};
template <class Parse>
auto load_state_file(const std::filesystem::path& file, std::size_t max_bytes, Parse&& parse)
    -> StateRead<typename std::invoke_result_t<Parse&, std::string_view>::value_type>;

// As read_state_file, without telling a missing file from an unusable one.
std::optional<std::string> read_whole(const std::filesystem::path& file, std::size_t max_bytes = kSmallStateFileLimit);

// Moves whatever is at `file` (a damaged file, a folder, a FIFO, a link) aside to
// <file>.bad-<UTC time>, so that the next save does not silently destroy what the user had; a
// second one kept aside never replaces the first. Errors are ignored.
void keep_aside_as_bad(const std::filesystem::path& file);

template <class Parse>
auto load_state_file(const std::filesystem::path& file, std::size_t max_bytes, Parse&& parse)
    -> StateRead<typename std::invoke_result_t<Parse&, std::string_view>::value_type> {
  auto bytes = read_state_file(file, max_bytes);
  if (!bytes) {
    if (bytes.error() == ReadFault::missing) return {};
    keep_aside_as_bad(file);
    return {.kept_aside = true};
  }
  auto value = parse(std::string_view(*bytes));
  if (!value) {
    keep_aside_as_bad(file);
    return {.kept_aside = true};
  }
  return {.value = std::move(*value)};
}

}  // namespace kivo::fs
