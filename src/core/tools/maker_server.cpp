#include "tools/maker_server.h"

#include <cstdlib>

#include "url/url.h"

namespace kivo::tools {

std::string MakerServer::host() const {
  // An origin that does not parse is given whole as the host.
  if (auto parsed = url::Url::parse(origin)) return std::string(parsed->host());
  return origin;
}

MakerServer maker_server_from_environment(std::string default_origin) {
  MakerServer server{std::move(default_origin), {}};
  const char* origin = std::getenv("KIVO_MAKER_SERVER");
  // When the variable is unset or empty, the default origin stands and KIVO_MAKER_CA is not read.
  // Trailing slashes are stripped so that url() never doubles the "/".
  if (!origin || !*origin) return server;
  server.origin = origin;
  while (server.origin.ends_with('/')) server.origin.pop_back();
  if (const char* ca = std::getenv("KIVO_MAKER_CA"); ca && *ca) server.ca_file = ca;
  return server;
}

}  // namespace kivo::tools
