#pragma once
// Where the browser integration listens, reads and looks: compiled-in values that a test run
// replaces through the environment (KIVO_BRIDGE_PORTS="p1,p2,p3", KIVO_STORE_INFO_URL,
// KIVO_SYSTEM_ROOT for the folder the browser candidates are taken below). The test suite runs
// with KIVO_BRIDGE_PORTS=none, so only the tests that want a bridge take ports. Any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/browsers.h"

namespace kivo::bridge {

// The bridge's ports, in the order tried.
inline constexpr std::uint16_t kBridgePorts[] = {47815, 47816, 47817};

struct BridgeConfig {
  std::vector<std::uint16_t> ports{std::begin(kBridgePorts), std::end(kBridgePorts)};
  std::string store_info_url;  // the maker's information file
  Places places;
  std::optional<std::filesystem::path> resource_dir;  // where the "extension" folder lies
  std::filesystem::path data_dir;  // where this account's copy of it is written
  std::string pairing_key;         // the key the bridge and that copy share; empty when it could not be kept
};

// The configuration for this process: `store_info_url` and `resource_dir` as given, the places
// of the environment, and the overrides above.
BridgeConfig bridge_config_from_environment(std::string store_info_url,
                                            std::optional<std::filesystem::path> resource_dir);

}  // namespace kivo::bridge
