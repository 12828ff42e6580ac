#pragma once
// Update packages as the updater stores them (an unnamed file in a folder), made from bytes and
// read back, and the files of a folder that a process still holds open.
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/update_package.h"

namespace kivo::testing {

// `bytes` stored as a downloaded package in `folder`.
inline tools::UpdatePackage stored_package(const std::filesystem::path& folder, std::string_view bytes) {
  auto package = tools::UpdatePackage::create(folder);
  if (!package) throw std::runtime_error(package.error());
  if (auto stored = package->append(bytes); !stored) throw std::runtime_error(stored.error());
  return std::move(*package);
}

// The whole of a stored package.
inline std::string package_bytes(const tools::UpdatePackage& package) {
  std::string out(package.size(), '\0');
  for (std::size_t at = 0; at < out.size();) {
    const ssize_t n = ::pread(package.fd(), out.data() + at, out.size() - at, static_cast<off_t>(at));
    if (n <= 0) throw std::runtime_error("the stored package cannot be read");
    at += static_cast<std::size_t>(n);
  }
  return out;
}

// What process `pid` (this one by default) holds open inside `folder`, as /proc names it: an
// unnamed or removed file shows as "<folder>/#<inode> (deleted)" or "<folder>/<name> (deleted)".
inline std::vector<std::string> open_files_in(const std::filesystem::path& folder, const std::string& pid = "self") {
  std::vector<std::string> out;
  const std::string prefix = std::filesystem::weakly_canonical(folder).string() + "/";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code read_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), read_ec).string();
    if (!read_ec && target.starts_with(prefix)) out.push_back(target);
  }
  return out;
}

}  // namespace kivo::testing
