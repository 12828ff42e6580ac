#pragma once
// Direct files behind links: plain file links on any server and the share links of the file
// hosts (MediaFire, Google Drive, Dropbox, Pixeldrain), resolved to an address aria2c can fetch.
// Any thread; the resolver blocks for up to four requests.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kivo::workers {

// A direct file found behind a link.
struct ResolvedFile {
  std::string url;       // where to download from
  std::string name;      // file name, already sanitised
  std::string mime;      // media type, lower case, no parameters; empty when unknown
  std::string host;      // the host to show ("MediaFire", "Google Drive", or the link's host)
  std::string referer;   // sent again by aria2c
  std::uint64_t size = 0;  // 0 when unknown
  bool resumable = false;  // the server answered a byte range with 206

  bool operator==(const ResolvedFile&) const = default;
};

// A file, nothing (the link opens a web page, not a file), or the error text for the user.
using Resolution = std::expected<std::optional<ResolvedFile>, std::string>;

Resolution resolve_hosted_file(const std::string& link, const std::string& referer, const std::string& cookie_text);

// The link's host is one of the file hosts (a Docs link only with "/uc" in it).
bool is_hosted_file_link(const std::string& link);
// The link's last path segment ends in a known file extension.
bool has_file_extension(const std::string& link);
// The extension in upper case for the result's label; "FILE" when there is none.
std::string file_type_label(const std::string& name);

// aria2c's arguments for one resolved file.
std::vector<std::string> aria2c_args(const ResolvedFile& file, const std::filesystem::path& folder,
                                     const std::string& file_name, unsigned connections, std::uint32_t speed_limit_kb,
                                     const std::string& cookie_file);

}  // namespace kivo::workers
