/*
 * Decides whether a loopback request may be served and sends it to its route. admits wants a
 * single Host header naming an allowed host at the server's port, then an open route or a passing
 * credential; route answers without repeating those checks.
 */
#include "loopback/guard.h"

#include <algorithm>

#include "text/ascii.h"

namespace kivo::loopback {
namespace {

bool same_name(std::string_view a, std::string_view b, HostCase host_case) {
  // Otherwise ASCII letters match in either case.
  if (host_case == HostCase::exact) return a == b;
  return text::iequals_ascii(a, b);
}

bool path_matches(const Route& route, std::string_view path) {
  return route.prefix ? path.starts_with(route.path) : path == route.path;
}

// The route for the request's method and path; `known_path` tells whether any route has its path.
const Route* find_route(const std::vector<Route>& routes, const Request& request, bool* known_path = nullptr) {
  for (const auto& candidate : routes) {
    // Routes are tried in vector order; the first with matching path and method wins.
    if (!path_matches(candidate, request.path)) continue;
    if (known_path) *known_path = true;
    if (candidate.method == request.method) return &candidate;
  }
  return nullptr;
}

}  // namespace

bool host_allowed(const Guard& guard, std::uint16_t port, std::string_view host) {
  const std::string suffix = ":" + std::to_string(port);
  // E.g. for port 8080, "localhost:8080" leaves "localhost" to compare; a Host without the port is
  // refused.
  if (!host.ends_with(suffix)) return false;
  host.remove_suffix(suffix.size());
  return std::ranges::any_of(guard.host_names,
                             [&](const std::string& name) { return same_name(host, name, guard.host_case); });
}

bool same_secret(std::string_view presented, std::string_view secret) {
  // Only the length decides early; after that every byte is XORed and ORed in, so the loop covers
  // the whole secret wherever a difference lies.
  if (presented.size() != secret.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    difference |= static_cast<unsigned char>(presented[i] ^ secret[i]);
  }
  return difference == 0;
}

bool Guard::admits(std::uint16_t port, const Request& head) const {
  // Two Host headers could be read differently by whatever stands between the client and us.
  auto hosts = std::ranges::count_if(head.headers,
                                     [](const net::Header& header) { return text::iequals_ascii(header.name, "Host"); });
  if (hosts != 1) return false;
  const std::string* host = head.header("Host");
  if (!host || !host_allowed(*this, port, *host)) return false;
  const Route* route = find_route(routes, head);
  // A request matching no route can still pass on its credential.
  return (route && route->open) || (credential && credential(head));
}

void Guard::route(const Request& request, const Responder& responder) const {
  if (admitted) admitted(request);
  bool known_path = false;
  if (const Route* route = find_route(routes, request, &known_path)) return route->answer(request, responder);
  // wrong_method is sent only when some route has this path under another method.
  responder.send(known_path && wrong_method ? *wrong_method : not_found);
}

}  // namespace kivo::loopback
