#pragma once
// Who may ask a loopback server what, checked in one fixed order for every request:
//   1. Host: the one Host header must be one of the guard's names followed by ":<port>" of the
//      server. This keeps out pages of other sites that reach 127.0.0.1 through a DNS name
//      rebound to it.
//   2. Credential: the server's own proof (a token, the headers of a known client). A route
//      marked open skips this step.
//   3. Route: the first route whose method and path match answers; a known path asked with
//      another method gets `wrong_method` (`not_found` when unset), any other request
//      `not_found`.
// A request that fails step 1 or 2 gets `refused` and reaches nothing else. Steps 1 and 2 look
// only at the request's head: the server makes them before it reads a body or looks at its
// length, so a refused client is never asked for its body and is refused (never told the body is
// too long) whatever it announces.
//
// Threads: the server calls the guard on its I/O thread; the guard's functions run there.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loopback/message.h"

namespace kivo::loopback {

// How the names of the Host check compare.
enum class HostCase {
  exact,  // byte for byte
  any,    // ASCII letters in either case
};

struct Route {
  std::string method;  // exact: "GET"
  std::string path;    // exact, or the start of the request's path when `prefix`
  bool prefix = false;
  bool open = false;   // answered without the credential (files that hold no secret)
  std::function<void(const Request& request, const Responder& responder)> answer;
};

struct Guard {
  std::vector<std::string> host_names;  // "127.0.0.1", "localhost"
  HostCase host_case = HostCase::exact;
  // Whether the request carries the server's credential; unset, only open routes are served.
  std::function<bool(const Request& request)> credential;
  // Runs for every request that passed the checks, before it is routed. Optional.
  std::function<void(const Request& request)> admitted;
  std::vector<Route> routes;
  Response refused{.status = 403, .body = "forbidden"};
  Response not_found{.status = 404, .body = "not found"};
  std::optional<Response> wrong_method;
  // The answer to a body longer than the server's limit (its status should be 413); unset, a bare
  // 413.
  std::optional<Response> too_long;

  // Steps 1 and 2 for a request (its body not yet read) made to a server listening on `port`.
  bool admits(std::uint16_t port, const Request& head) const;
  // Step 3 for an admitted request: `admitted`, then the routes.
  void route(const Request& request, const Responder& responder) const;
};

// Whether a Host header value names a server on `port` by one of the guard's names.
bool host_allowed(const Guard& guard, std::uint16_t port, std::string_view host);

// Whether `presented` equals `secret`, in a time that does not tell how much of it matched.
bool same_secret(std::string_view presented, std::string_view secret);

}  // namespace kivo::loopback
