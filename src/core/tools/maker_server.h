#pragma once
// The maker's server, from which the tools manifest (and the update feed) is read. Its address
// is configuration: the compiled-in default, or an override for tests that may also name the
// certificate authority to trust for it. Any thread.
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::tools {

inline constexpr std::string_view kMakerOrigin = "https://kivo.net";

struct MakerServer {
  std::string origin{kMakerOrigin};  // scheme://host[:port], without a path
  // Certificate authorities (PEM) trusted for this server instead of the system's; only an
  // override names one.
  std::filesystem::path ca_file;

  // The server's host name, as messages name it.
  std::string host() const;
  // The address of a document on the server ("/tools/manifest.json").
  std::string url(std::string_view path) const { return origin + std::string(path); }
};

// The compiled-in server, unless KIVO_MAKER_SERVER names another origin (with KIVO_MAKER_CA, a PEM
// file, naming the certificate authority to trust for it). Tests point the program at a loopback
// stand-in this way; nothing a user edits can.
MakerServer maker_server_from_environment();

}  // namespace kivo::tools
