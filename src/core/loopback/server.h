#pragma once
// A small HTTP/1.1 server on 127.0.0.1, the one the web shell, the desktop shell's media server
// and the browser bridge are built on. Every request passes the server's guard (guard.h): Host,
// then credential, then route. The server keeps header and body limits and idle time-outs,
// takes answers that come later from any thread, and feeds server-sent event streams through
// `broadcast`. By its options it keeps connections open between requests or closes each after
// its answer, and hands requests to the guard freely or strictly one at a time.
//
// Only this account's own connections are served: one from another local account is closed as
// soon as it is accepted, before it holds anything. Connections that have not yet shown the
// credential have a budget of their own, so they can never take the place of one that has.
//
// Threads: the server runs one I/O thread of its own; the guard and the routes are called on it.
// `send` of a Responder and `broadcast` may be called from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "loopback/guard.h"
#include "loopback/message.h"

namespace kivo::loopback {

struct ServerOptions {
  std::string name = "loopback server";  // prefixes fault messages ("web shell")
  std::size_t header_limit = 16 * 1024;  // a longer request head is answered 431
  std::uint64_t body_limit = 8 * 1024 * 1024;  // a longer body is answered 413
  // Instead of the 413: a longer body is cut at `body_limit` and the request goes on with what was
  // read; the rest is never read, and the connection closes after the answer.
  bool cut_long_body = false;
  // Whether a connection may carry further requests after an answer; false closes every
  // connection once its answer is written.
  bool keep_alive = true;
  // Whether a request reaches the guard only after every request before it, on any connection,
  // was answered.
  bool one_at_a_time = false;
  // Connections that have shown the credential, event streams not counted. When one more shows
  // it, the oldest of them that waits for its next request gives way.
  std::size_t connection_limit = 64;
  // Connections that have not shown the credential yet (every new one); one more closes the
  // oldest of them, so a flood of silent connections cannot use up the program's descriptors nor
  // keep a new connection out.
  std::size_t anonymous_limit = 32;
  // Event streams open at once; a new one closes the oldest (a reloaded page's old stream).
  std::size_t stream_limit = 8;
  // An event stream holding more than this that its socket has not taken is behind, and is
  // dropped once its reader has taken nothing for `stream_catch_up` (each read it makes counts,
  // looked at a few times within that time). One command may announce more than the limit at once
  // (an add of thousands of downloads); a reader that goes on taking text, however slowly, is never
  // dropped for it. A stream not behind whose reader takes nothing for
  // 30 s is dropped too.
  std::size_t stream_backlog_limit = 8 * 1024 * 1024;
  std::chrono::milliseconds stream_catch_up{5000};
  // Unsent text past this drops a stream at once, however recently its reader took some.
  std::size_t stream_backlog_ceiling = 64 * 1024 * 1024;
  // How long a connection on which no request has shown the credential may stay without one.
  std::chrono::milliseconds anonymous_idle_timeout{5000};
};

namespace detail {
struct ServerCore;
}  // namespace detail

class Server {
 public:
  explicit Server(Guard guard, ServerOptions options = {});
  // Closes every connection and joins the I/O thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:`port` (0 picks a free one) and starts the I/O thread; gives the port.
  // A port another socket listens on is never shared. Call once.
  std::expected<std::uint16_t, std::string> start(std::uint16_t port);
  // The port start() bound; 0 before. Any thread.
  std::uint16_t port() const;
  // Queues `chunk` (raw event-stream text) to every open event stream. Any thread.
  void broadcast(std::string chunk);

 private:
  std::unique_ptr<detail::ServerCore> impl_;
};

}  // namespace kivo::loopback
