#pragma once
// The maker's server, from which the tools manifest is read. Its address is configuration: the
// program's compiled-in default, or an override for tests that may also name the certificate
// authority to trust for it. Any thread.
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::tools {

struct MakerServer {
  std::string origin;  // scheme://host[:port], without a path
  // Certificate authorities (PEM) trusted for this server instead of the system's; only an
  // override names one.
  std::filesystem::path ca_file;

  // The server's host name, as messages name it.
  std::string host() const;
  // The address of a document on the server ("/tools/manifest.json").
  std::string url(std::string_view path) const { return origin + std::string(path); }
};

// The server at `default_origin`, unless KIVO_MAKER_SERVER names another origin (with
// KIVO_MAKER_CA, a PEM file, naming the certificate authority to trust for it). Tests point the
// program at a loopback stand-in this way; nothing a user edits can.
MakerServer maker_server_from_environment(std::string default_origin);

}  // namespace kivo::tools
