#pragma once
// A downloaded update package, kept in a file of the data folder from its first byte on, so that
// the program's memory stays small whatever the server sends. The file never has a name (it is
// made unnamed, or unlinked at once where the file system cannot make it so): it goes with the
// last handle, after a refusal, after the install or when the program ends in any way, and no
// later run can take a partial or unchecked package for a checked one. Move-only; one thread at a
// time.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/os/process.h"

namespace kivo::tools {

class UpdatePackage {
 public:
  UpdatePackage() = default;  // no package: fd() is -1

  // An empty package file in `folder`.
  static std::expected<UpdatePackage, std::string> create(const std::filesystem::path& folder);

  // Adds `bytes` at the end; the error is the system's text (a full disk, say).
  std::expected<void, std::string> append(std::string_view bytes);

  // The bytes appended so far.
  std::uint64_t size() const { return size_; }
  // The file, for readers that do not move its offset (pread, a mapping) or that set it themselves.
  int fd() const { return fd_.get(); }

 private:
  explicit UpdatePackage(platform::os::UniqueFd fd) : fd_(std::move(fd)) {}

  platform::os::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace kivo::tools
