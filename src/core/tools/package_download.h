#pragma once
// Fetching one tool package: the answer's body is hashed (SHA-256) and written to the package
// file as it arrives, so no package is ever held in memory, with "download" progress records at
// most every 150 ms. Blocking; called only under the setup lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "tools/manifest.h"
#include "tools/progress.h"

namespace kivo::tools {

struct DownloadedPackage {
  std::uint64_t received = 0;
  std::uint64_t total = 0;  // the answer's announced length, else the manifest's size
  std::string sha256;       // 64 lower-case hexadecimal digits
};

// Downloads `entry`'s package into `package` (created or truncated). `progress` carries the
// record's fixed fields; the first record (received 0, total = the entry's size) goes out before
// the request. A download that receives nothing for `stall_limit` is given up as interrupted. An
// answer that announces another length than the entry's size is refused before its body, and one
// whose body runs past that size is stopped there; either way the package file is deleted.
std::expected<DownloadedPackage, std::string> download_package(net::HttpClient& client, const ToolEntry& entry,
                                                               const std::filesystem::path& package,
                                                               ToolProgress progress, const ProgressSink& report,
                                                               std::chrono::seconds stall_limit);

// The manifest's digest (blanks around it and letter case ignored) names the same bytes.
bool digest_matches(std::string_view computed, std::string_view offered);

}  // namespace kivo::tools
