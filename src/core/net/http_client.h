#pragma once
// A small blocking HTTP client over libcurl: GET and POST, time limits, redirects followed one hop
// at a time (so a caller can pick headers such as the Cookie per host), the address of the final
// answer, the headers without reading the body, the body as text, or the body streamed to the
// caller piece by piece. Idle connections are kept for the next request to the same server.
// One client serves one thread at a time; separate clients may run at once on different threads.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/header.h"
#include "url/url.h"

namespace kivo::net {

struct ClientOptions {
  std::string user_agent;                            // empty: the library's own
  std::chrono::milliseconds connect_timeout{8000};   // per connection; 0: the library's default
  std::chrono::milliseconds total_timeout{20000};    // for a whole request, every hop included; 0: none
  int max_redirects = 10;                            // hops followed before the request fails
  std::size_t max_body_bytes = 32u << 20;            // a longer body fails the request
  std::chrono::seconds max_idle{118};                // an idle connection older than this is not reused
  // Certificate authorities (PEM) trusted instead of the system's; empty: the system's.
  std::filesystem::path ca_file;
};

struct Response {
  long status = 0;
  std::string final_url;        // the address that gave this answer, after redirects (parsed form)
  std::vector<Header> headers;  // of the final answer only, in the order received
  std::string body;             // only when the body was asked for (raw bytes from get)
  // Set when the body was asked for but could not be read whole (the connection broke, the time
  // ran out, it was too long): the status and headers stand, the body is what arrived.
  std::string body_error;

  // The first header called `name` (ASCII case ignored), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct Request {
  std::string url;
  std::vector<Header> headers;  // sent on every hop, in this order
  // A POST with this body when given (a redirect with 301, 302 or 303 turns it into a GET, as
  // browsers do; 307 and 308 send it again); a GET otherwise.
  std::optional<std::string> post_body;
  // Replaces the client's whole-request time limit for this request.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Extra headers for one hop, chosen from that hop's address (e.g. the Cookie for its host).
  std::function<std::vector<Header>(const url::Url& hop)> per_hop;
  bool read_body = false;  // false: the answer is taken at its headers and the body never read
  // The request fails when no byte of the body arrives for this long (0: never).
  std::chrono::seconds stall_timeout{0};
  // Streaming (with read_body): the final answer's status and headers come to `on_answer` before
  // any of its body (false: the body is not read), then each piece of the body to `on_chunk`
  // (false: the transfer stops and `body_error` is set). `body` stays empty.
  std::function<bool(const Response& head)> on_answer;
  std::function<bool(std::string_view piece)> on_chunk;
};

// libcurl is loaded on the first request of any client; when it cannot be, every request fails
// with a message naming it.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options);
  ~HttpClient();
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The request (a GET, or a POST with `post_body`), following redirects (3xx with a Location)
  // across http and https.
  // The error describes why no answer came (no connection, time limit, too many redirects...);
  // an answer whose body then fails comes back with `body_error` set.
  // Header values holding CR, LF or NUL are dropped rather than sent.
  std::expected<Response, std::string> get(const Request& request);

  // A GET whose body is read and returned as UTF-8 text (invalid sequences become U+FFFD); check
  // `body_error` before using the body.
  std::expected<Response, std::string> get_text(const std::string& url, std::vector<Header> headers = {});

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
  void* curl_ = nullptr;  // the easy handle, made on the first request and kept so connections are reused
};

// One-line accounts of a failed request for messages to the user: what failed and the address.
std::string describe_no_answer(std::string_view url, std::string_view why);
std::string describe_status(std::string_view url, long status);
std::string describe_body_failure(std::string_view url, std::string_view why);
std::string describe_decode_failure(std::string_view url, std::string_view why);

}  // namespace kivo::net
