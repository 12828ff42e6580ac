#pragma once
// What passes through a loopback server: one request as the guard and the routes see it, one
// answer, and the handle that sends the answer (at once, or later from another thread).
// Any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/header.h"

namespace kivo::platform::os {
class UniqueFd;
}  // namespace kivo::platform::os

namespace kivo::loopback {

// The other end of a connection.
struct Peer {
  std::string address;     // "127.0.0.1"
  std::uint32_t ipv4 = 0;  // the same in host byte order
  std::uint16_t port = 0;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target before any '?', as sent (not percent-decoded)
  std::string query;   // the target after the first '?', without it
  std::vector<net::Header> headers;  // in the order received
  std::string body;
  Peer peer;

  // The value of the first header called `name` (ASCII case ignored); nullptr when absent.
  const std::string* header(std::string_view name) const { return net::find_header(headers, name); }
};

// A stretch of an open file that an answer carries as its body. It is read from the file while
// it is written, a little at a time, so that an answer of any length holds only a small buffer.
// A file that ends before the stretch does cuts the answer there and closes its connection.
struct FileSpan {
  std::shared_ptr<const platform::os::UniqueFd> file;  // open for reading
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// One answer. With `event_stream` the connection becomes a server-sent event stream that gets
// every later `broadcast` of its server; with `file` that stretch of a file is sent instead of
// `body`.
struct Response {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<FileSpan> file;
  bool event_stream = false;
};

namespace detail {
struct PendingAnswer;
}  // namespace detail

// Answers one request. The first `send` wins; dropping every copy unanswered sends a 500.
class Responder {
 public:
  explicit Responder(std::shared_ptr<detail::PendingAnswer> state) : state_(std::move(state)) {}
  // Any thread; a call after the server stopped does nothing.
  void send(Response response) const;

 private:
  std::shared_ptr<detail::PendingAnswer> state_;
};

// The decoded value of the first `key` in a form-encoded query ('+' reads as a space); nothing
// when the key is absent.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

}  // namespace kivo::loopback
