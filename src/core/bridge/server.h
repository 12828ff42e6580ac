#pragma once
// The bridge: a loopback HTTP server on the first free port of a list (47815, 47816, 47817 in
// the program), for the browser extension. It answers one request at a time and closes every
// connection after its answer, and reads at most the first 8 MiB of a body; requests from another
// user of the machine, with a foreign Host or
// a web page's Origin, without X-Kivo-Client, and every OPTIONS request are refused with 403.
// Started once at start-up and serving until the process ends.
//
// Threads: bridge_start on the main context; the requests are answered on the server's thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "bridge/extension_seen.h"
#include "bridge/host.h"

namespace kivo::loopback {
class Server;
}

namespace kivo::bridge {

// Request heads larger than this are refused.
inline constexpr std::size_t kMaxHeadBytes = 8 * 1024;

// A running bridge; it serves for as long as this lives.
struct Bridge {
  std::uint16_t port = 0;
  std::shared_ptr<loopback::Server> server;
};

// Listens on the first of `ports` that can be bound; nothing when none can. `pairing_key`
// answers the challenges of pings (pairing.h).
std::optional<Bridge> bridge_start(std::span<const std::uint16_t> ports, std::shared_ptr<BridgeHost> host,
                                   std::shared_ptr<ExtensionSeen> seen, std::string version,
                                   std::string pairing_key = {});

}  // namespace kivo::bridge
