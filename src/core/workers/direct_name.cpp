/*
 * Sizes a direct file's name so that the longest names made beside its part still fit.
 * kBesidePartBytes is taken off the room before sanitize_file_name cuts the name. The overloads
 * differ only in where the room comes from.
 */
#include "workers/direct_name.h"

#include "fs/name_limit.h"
#include "text/clean.h"

namespace kivo::workers {

// For example, a room of 255 gives 243; a room of 12 or less gives 0 instead of wrapping around.
std::size_t part_name_bytes(std::size_t room) { return room > kBesidePartBytes ? room - kBesidePartBytes : 0; }

std::string direct_file_name(std::string_view wanted, std::size_t room) {
  return text::sanitize_file_name(wanted, kDirectNameChars, part_name_bytes(room));
}

std::string direct_file_name(std::string_view wanted, const std::filesystem::path& folder) {
  return direct_file_name(wanted, fs::name_room(folder));
}

std::string direct_file_name(std::string_view wanted) { return direct_file_name(wanted, text::kCommonNameBytes); }

}  // namespace kivo::workers
