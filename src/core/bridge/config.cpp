/*
 * Builds the bridge configuration from the given values and the process's places, then applies the
 * environment overrides. Each override counts only when its variable is set and not empty. A
 * malformed port list leaves the compiled-in ports.
 */
#include "bridge/config.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kivo::bridge {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // An empty value counts as unset.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// "p1,p2,..." with every port from 1 to 65535, or "none" for no bridge at all; anything else
// keeps the compiled-in ports.
std::optional<std::vector<std::uint16_t>> parse_ports(std::string_view text) {
  std::vector<std::uint16_t> ports;
  // "none" gives an empty port list, so the bridge takes no port.
  if (text == "none") return ports;
  while (true) {
    const auto comma = text.find(',');
    const auto part = text.substr(0, comma);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Any bad part rejects the whole list. Example: "47815,,47817" fails on its empty part, and
    // "70000", "0", " 47815" or "+47815" fail too.
    if (ec != std::errc() || end != part.data() + part.size() || value == 0 || value > 65535) return std::nullopt;
    ports.push_back(static_cast<std::uint16_t>(value));
    if (comma == std::string_view::npos) return ports;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

BridgeConfig bridge_config_from_environment(std::string store_info_url,
                                            std::optional<std::filesystem::path> resource_dir) {
  BridgeConfig config;
  config.store_info_url = std::move(store_info_url);
  config.resource_dir = std::move(resource_dir);
  config.places = places_from_environment();
  if (auto ports = env("KIVO_BRIDGE_PORTS"))
    if (auto parsed = parse_ports(*ports)) config.ports = std::move(*parsed);
  if (auto url = env("KIVO_STORE_INFO_URL")) config.store_info_url = *url;
  // Applied after places_from_environment, so it replaces only the system root and keeps the user
  // folder and PATH.
  if (auto root = env("KIVO_SYSTEM_ROOT")) config.places.system_root = *root;
  return config;
}

}  // namespace kivo::bridge
