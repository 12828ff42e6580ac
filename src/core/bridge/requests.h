#pragma once
// What the bridge answers to one request, apart from the socket: the checks (OPTIONS, Host,
// Origin, X-Kivo-Client), the extension's report and the routes GET /ping and POST /add.
// The checks need only the request's head, so a refused request's body is never read.
// Bridge thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/extension_seen.h"
#include "bridge/host.h"
#include "bridge/reply.h"

namespace kivo::bridge {

// The program's name in the /ping answer, by which a client tells the bridge from other listeners.
inline constexpr std::string_view kBridgeAppName = "kivo-video-downloader";

struct RequestHead {
  std::string method;
  std::string target;  // as sent, query included
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
};

// The value of the first header named `name` (ASCII letters compared without case).
std::optional<std::string> bridge_header(const RequestHead& head, std::string_view name);

// True when the request may go on: not OPTIONS, Host "127.0.0.1:<port>" or "localhost:<port>"
// exactly, no Origin or an extension's, and an X-Kivo-Client header.
bool bridge_checks_pass(const RequestHead& head, std::uint16_t port);

struct BridgeContext {
  std::uint16_t port = 0;
  BridgeHost* host = nullptr;
  ExtensionSeen* seen = nullptr;
  std::string version;
  std::string pairing_key;  // answers a ping's challenge; empty: no proof is given
  std::function<std::int64_t()> now_ms;  // the clock of the extension reports
};

// The extension's report of a request that passed the checks: with X-Kivo-Browser, marks the
// browser seen and emits "extension-seen" when that is news or X-Kivo-Event is install/update.
void record_report(const RequestHead& head, BridgeContext& ctx);

// 200 {"app","ok","version"}; with a usable challenge and a key, also "proof" (pairing.h).
BridgeReply ping_reply(const BridgeContext& ctx, std::optional<std::string_view> challenge = std::nullopt);

// Answers a request that passed the checks: records the extension's report (emitting
// "extension-seen" when it is news or an install/update), then routes. `body` is read only by
// POST /add.
BridgeReply bridge_answer(const RequestHead& head, const std::function<std::string()>& body, BridgeContext& ctx);

// The whole answer to a request whose body is at hand: the checks, then bridge_answer.
BridgeReply bridge_handle(const RequestHead& head, const std::string& body, BridgeContext& ctx);

}  // namespace kivo::bridge
