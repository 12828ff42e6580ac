/*
 * Starts the bridge: for each candidate port it builds a loopback server whose guard holds the
 * bridge's checks, its report recording and two routes, and keeps the first server that binds. A
 * request first passes the credential check (the headers, then the owner of the socket), then has
 * its extension report recorded, then goes to the route matching its method and path. Anything
 * else gets the refused or not-found reply. Serving keeps the shared host and seen objects alive
 * next to the context that holds raw pointers to them.
 */
#include "bridge/server.h"

#include <netinet/in.h>

#include "bridge/handover.h"
#include "bridge/requests.h"
#include "clock/clock.h"
#include "loopback/server.h"
#include "platform/os/peer_owner.h"

namespace kivo::bridge {
namespace {

// Every bridge answer goes out as JSON that must not be cached. Status and body come straight from
// the BridgeReply.
loopback::Response to_response(const BridgeReply& reply) {
  return {.status = reply.status,
          .content_type = "application/json",
          .body = reply.body,
          .headers = {{"Cache-Control", "no-store"}}};
}

RequestHead head_of(const loopback::Request& request) {
  // RequestHead's target keeps the query, so path and query are joined again with "?". For
  // example, "/ping" with "challenge=abc" becomes "/ping?challenge=abc", and a request with no
  // query keeps the bare path.
  RequestHead head{request.method, request.query.empty() ? request.path : request.path + "?" + request.query, {}};
  for (const auto& h : request.headers) head.headers.emplace_back(h.name, h.value);
  return head;
}

// Only this machine's own user: the kernel's socket table names the owner of the other end.
bool peer_is_own_user(const loopback::Peer& peer, std::uint16_t port) {
  // The remote end is the peer's own address and port. The local end is the loopback address on
  // the bridge's port.
  return platform::os::tcp_peer_is_same_user({peer.ipv4, peer.port}, {INADDR_LOOPBACK, port});
}

struct Serving {
  std::shared_ptr<BridgeHost> host;
  std::shared_ptr<ExtensionSeen> seen;
  BridgeContext ctx;
};

loopback::Guard bridge_guard(std::shared_ptr<Serving> serving) {
  loopback::Guard guard;
  guard.host_names = {"127.0.0.1", "localhost"};
  guard.host_case = loopback::HostCase::exact;
  guard.credential = [port = serving->ctx.port](const loopback::Request& request) {
    // The && means the socket-table lookup runs only for requests whose headers already pass.
    return bridge_checks_pass(head_of(request), port) && peer_is_own_user(request.peer, port);
  };
  guard.admitted = [serving](const loopback::Request& request) { record_report(head_of(request), serving->ctx); };
  auto ping = [serving](const loopback::Request& request, const loopback::Responder& r) {
    // A ping with no challenge value uses the overload without one, so the reply carries no proof.
    auto challenge = loopback::query_value(request.query, "challenge");
    r.send(to_response(challenge ? ping_reply(serving->ctx, *challenge) : ping_reply(serving->ctx)));
  };
  auto add = [serving](const loopback::Request& request, const loopback::Responder& r) {
    r.send(to_response(bridge_add(request.body, *serving->host)));
  };
  guard.routes.push_back({.method = "GET", .path = "/ping", .answer = ping});
  guard.routes.push_back({.method = "POST", .path = "/add", .answer = add});
  guard.refused = to_response(reply_refused());
  guard.not_found = to_response(reply_not_found());
  return guard;
}

}  // namespace

std::optional<Bridge> bridge_start(std::span<const std::uint16_t> ports, std::shared_ptr<BridgeHost> host,
                                   std::shared_ptr<ExtensionSeen> seen, std::string version, std::string pairing_key) {
  for (auto candidate : ports) {
    auto serving = std::make_shared<Serving>();
    serving->host = host;
    serving->seen = seen;
    // Each candidate gets its own Serving, so the context holds the port being tried, and the Host
    // check compares against that port.
    serving->ctx = BridgeContext{candidate, host.get(), seen.get(), version, pairing_key, clock::now_ms};
    auto server = std::make_shared<loopback::Server>(
        bridge_guard(serving),
        loopback::ServerOptions{.name = "bridge", .header_limit = kMaxHeadBytes, .body_limit = kMaxBodyBytes,
                                .cut_long_body = true, .keep_alive = false, .one_at_a_time = true});
    // If the port cannot be bound, this server and its Serving are dropped and the next port is
    // tried. When no port binds, the result is nullopt.
    if (auto bound = server->start(candidate)) return Bridge{*bound, std::move(server)};
  }
  return std::nullopt;
}

}  // namespace kivo::bridge
