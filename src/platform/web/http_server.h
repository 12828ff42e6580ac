#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the web shell: keep-alive connections with header
// and body limits and idle time-outs, answers that may come later from any thread, and
// server-sent event streams fed by `broadcast`. It knows nothing of tokens or routes; the
// handler it is given decides every answer.
//
// Threads: the server runs one I/O thread of its own; the handler is called on it. `send` of a
// Responder and `broadcast` may be called from any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::platform::web {

// One request as the routes see it.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target before any '?', as sent (not percent-decoded)
  std::string query;   // the target after the first '?', without it
  std::string host;    // the Host header
  std::string token;   // the X-Kivo-Token header
  std::string range;   // the Range header
  std::string body;
};

// One answer. With `event_stream` the connection becomes a server-sent event stream that gets
// every later `broadcast`; with `file` the file's whole content is sent instead of `body`.
struct Response {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::filesystem::path> file;
  bool event_stream = false;
};

namespace detail {
struct PendingAnswer;
struct ServerCore;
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

class HttpServer {
 public:
  // Called on the I/O thread for every complete request.
  using Handler = std::function<void(const Request& request, Responder responder)>;

  explicit HttpServer(Handler handler);
  // Closes every connection and joins the I/O thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on 127.0.0.1:`port` (0 picks a free one) and starts the I/O thread; gives the port.
  // Call once.
  std::expected<std::uint16_t, std::string> start(std::uint16_t port);
  // Queues `chunk` (raw event-stream text) to every open event stream. Any thread.
  void broadcast(std::string chunk);

 private:
  std::unique_ptr<detail::ServerCore> impl_;
};

// The percent-decoded value of the first `key` in a form-encoded query; '+' reads as a space.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

}  // namespace kivo::platform::web
