#include "workers/direct_name.h"

#include "fs/name_limit.h"
#include "text/clean.h"

namespace kivo::workers {

std::size_t part_name_bytes(const std::filesystem::path& folder) {
  const std::size_t limit = fs::name_limit(folder);
  return limit > kBesidePartBytes ? limit - kBesidePartBytes : 1;
}

std::string direct_file_name(std::string_view wanted, const std::filesystem::path& folder) {
  return text::sanitize_file_name(wanted, kDirectNameChars, part_name_bytes(folder));
}

std::string direct_file_name(std::string_view wanted) {
  return text::sanitize_file_name(wanted, kDirectNameChars, text::kCommonNameBytes - kBesidePartBytes);
}

}  // namespace kivo::workers
