#include "net/http_client.h"

#include <sys/socket.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "kivo_library_names.h"
#include "platform/os/shared_library.h"
#include "text/unicode.h"

namespace kivo::net {
namespace {

namespace os = platform::os;
using Clock = std::chrono::steady_clock;

// libcurl's functions, loaded on the first request. (Not named after them: curl.h may define
// some as checking macros.)
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

std::expected<CurlApi, std::string> bind_curl(const std::vector<os::SharedLibrary>& libraries) {
  const auto& curl = libraries.at(0);
  CurlApi api{};
  auto bound = os::all_bound({
      curl.bind(api.global_init, "curl_global_init"),
      curl.bind(api.easy_init, "curl_easy_init"),
      curl.bind(api.easy_cleanup, "curl_easy_cleanup"),
      curl.bind(api.easy_reset, "curl_easy_reset"),
      curl.bind(api.easy_setopt, "curl_easy_setopt"),
      curl.bind(api.easy_perform, "curl_easy_perform"),
      curl.bind(api.easy_getinfo, "curl_easy_getinfo"),
      curl.bind(api.easy_strerror, "curl_easy_strerror"),
      curl.bind(api.slist_append, "curl_slist_append"),
      curl.bind(api.slist_free_all, "curl_slist_free_all"),
  });
  if (!bound) return std::unexpected(bound.error());
  // Once, before any handle, while this is the only thread inside the library.
  api.global_init(CURL_GLOBAL_DEFAULT);
  return api;
}

std::expected<const CurlApi*, std::string> curl_api() {
  // Never unloaded: a request may still be under way on some thread while the program exits.
  static auto* libraries = new os::LazyLibraries<CurlApi>({os::library_names::kCurl}, bind_curl);
  return libraries->get();
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one exchange collects through curl's callbacks.
struct Exchange {
  const Request* request = nullptr;
  std::string url;  // this hop's address
  long status = 0;  // from the status line of the answer being read
  std::vector<Header> headers;
  std::string body;
  bool read_body = false;
  bool headers_done = false;     // the blank line after the last answer's headers came
  bool stopped_at_body = false;  // we ended the transfer ourselves once the headers were in
  bool too_long = false;
  std::size_t max_body = 0;
  // Streaming: whether the answer was shown to on_answer, whether its body is a redirect's
  // (dropped), and whether the receiver stopped the transfer.
  bool answer_seen = false;
  bool discard = false;
  bool receiver_stopped = false;
  // Stall watch: when the last byte came, how many had come by then, and whether we gave up.
  std::chrono::seconds stall_limit{0};
  Clock::time_point last_byte = Clock::now();
  curl_off_t bytes_seen = 0;
  bool stalled = false;
};

// Gives up a transfer that has received nothing for the stall limit (curl calls this at least
// once a second, also while nothing arrives).
int on_progress(void* user, curl_off_t, curl_off_t now_down, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  const auto now = Clock::now();
  if (now_down != ex->bytes_seen) {
    ex->bytes_seen = now_down;
    ex->last_byte = now;
    return 0;
  }
  if (now - ex->last_byte < ex->stall_limit) return 0;
  ex->stalled = true;
  return 1;
}

// Shows the final answer's head to the streaming receiver; false: its body is not wanted.
bool show_answer(Exchange& ex) {
  ex.answer_seen = true;
  if (is_redirect(ex.status) && find_header(ex.headers, "Location")) {
    ex.discard = true;
    return true;
  }
  if (!ex.request->on_answer) return true;
  Response head;
  head.status = ex.status;
  head.final_url = ex.url;
  head.headers = ex.headers;
  return ex.request->on_answer(head);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex->headers.clear();  // a new answer (after an interim 1xx): only the last one counts
    ex->headers_done = false;
    ex->status = 0;
    if (auto space = line.find(' '); space != std::string_view::npos) {
      auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), ex->status);
    }
  } else if (line == "\r\n" || line == "\n") {
    ex->headers_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    ex->headers.push_back({std::string(trim_blanks(line.substr(0, colon))),
                           std::string(trim_blanks(line.substr(colon + 1)))});
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->request->on_chunk) {
    if (!ex->answer_seen && !show_answer(*ex)) {
      ex->stopped_at_body = true;
      return 0;
    }
    if (ex->discard) return size * count;
    if (!ex->request->on_chunk(std::string_view(data, size * count))) {
      ex->receiver_stopped = true;
      return 0;
    }
    return size * count;
  }
  if (!ex->read_body) {
    ex->stopped_at_body = true;
    return 0;  // ends the transfer: the body is never read
  }
  if (ex->body.size() + size * count > ex->max_body) {
    ex->too_long = true;
    return 0;
  }
  ex->body.append(data, size * count);
  return size * count;
}

// Connections are opened close-on-exec: curl's own are inheritable, and one kept for the next
// request would pass to every program started meanwhile.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A header line with CR, LF or NUL in it would let a value smuggle in further headers.
bool safe_header(const Header& h) {
  auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  return !h.name.empty() && std::ranges::none_of(h.name, bad) && std::ranges::none_of(h.value, bad) &&
         h.name.find(':') == std::string::npos;
}

}  // namespace

const std::string* Response::header(std::string_view name) const { return find_header(headers, name); }

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {}

HttpClient::~HttpClient() {
  if (curl_) (*curl_api())->easy_cleanup(static_cast<CURL*>(curl_));
}

HttpClient::HttpClient(HttpClient&& other) noexcept : options_(std::move(other.options_)), curl_(other.curl_) {
  other.curl_ = nullptr;
}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  if (this != &other) {
    if (curl_) (*curl_api())->easy_cleanup(static_cast<CURL*>(curl_));
    options_ = std::move(other.options_);
    curl_ = other.curl_;
    other.curl_ = nullptr;
  }
  return *this;
}

std::expected<Response, std::string> HttpClient::get(const Request& request) {
  auto loaded = curl_api();
  if (!loaded) return std::unexpected(fmt::format("The HTTP library is not available: {}.", loaded.error()));
  const CurlApi& api = **loaded;
  // The handle is made on the first request, so a client that is never used costs nothing.
  if (!curl_) curl_ = api.easy_init();
  if (!curl_) return std::unexpected(std::string("The HTTP library could not be started."));
  CURL* curl = static_cast<CURL*>(curl_);

  auto current = url::Url::parse(request.url);
  if (!current) return std::unexpected(fmt::format("invalid address: {}", request.url));
  const auto total_timeout = request.total_timeout.value_or(options_.total_timeout);
  const bool limited = total_timeout.count() > 0;
  const auto deadline = Clock::now() + total_timeout;
  std::optional<std::string> post_body = request.post_body;

  for (int hop = 0;; ++hop) {
    if (current->scheme() != "http" && current->scheme() != "https")
      return std::unexpected(fmt::format("unsupported address scheme \"{}\"", current->scheme()));
    long remaining_ms = 0;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(std::string("Timeout was reached"));
      remaining_ms = static_cast<long>(left.count());
    }

    std::vector<Header> headers = request.headers;
    if (request.per_hop) {
      auto extra = request.per_hop(*current);
      headers.insert(headers.end(), extra.begin(), extra.end());
    }
    curl_slist* list = nullptr;
    for (const auto& h : headers)
      if (safe_header(h)) list = api.slist_append(list, (h.name + ": " + h.value).c_str());

    Exchange ex;
    ex.request = &request;
    ex.url = current->href();
    ex.read_body = request.read_body;
    ex.max_body = options_.max_body_bytes;
    char error_text[CURL_ERROR_SIZE] = {};

    api.easy_reset(curl);
    api.easy_setopt(curl, CURLOPT_URL, current->href().c_str());
    if (post_body) {
      api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
      api.easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->data());
    } else {
      api.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    if (options_.max_idle.count() > 0) api.easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.max_idle.count()));
    api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // every hop is ours to check
    api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    api.easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // the address is already in its final form
    api.easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    api.easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
    api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    api.easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
    api.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    // A setting the library refuses leaves its default in place; the request still goes out.
    if (!options_.user_agent.empty()) api.easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
    if (options_.connect_timeout.count() > 0) {
      long connect_ms = static_cast<long>(options_.connect_timeout.count());
      if (limited) connect_ms = std::min(connect_ms, remaining_ms);
      api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    }
    if (limited) api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, remaining_ms);
    if (request.stall_timeout.count() > 0) {
      ex.stall_limit = request.stall_timeout;
      api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
      api.easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
      api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    if (!options_.ca_file.empty()) {
      api.easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
      api.easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }

    const CURLcode rc = api.easy_perform(curl);
    api.slist_free_all(list);
    std::string failure;
    if (ex.too_long) {
      failure = "The answer was too long to read.";
    } else if (ex.receiver_stopped) {
      failure = "The receiver stopped the transfer.";
    } else if (ex.stalled) {
      failure = fmt::format("Nothing arrived for {} seconds.", request.stall_timeout.count());
    } else if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.stopped_at_body)) {
      failure = error_text[0] ? error_text : api.easy_strerror(rc);
    }
    // Without a whole header block there is no answer; after it, only the body failed.
    if (!failure.empty() && !ex.headers_done) return std::unexpected(failure);

    long status = 0;
    api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    Response response;
    response.status = status;
    response.headers = std::move(ex.headers);
    response.body_error = std::move(failure);
    const std::string* location = response.header("Location");
    if (is_redirect(status) && location) {
      if (hop >= options_.max_redirects)
        return std::unexpected(fmt::format("Too many redirects (more than {}).", options_.max_redirects));
      auto next = url::Url::parse(*location, &*current);
      if (!next) return std::unexpected(fmt::format("invalid redirect address: {}", *location));
      current = std::move(next);
      if (status != 307 && status != 308) post_body.reset();
      continue;
    }
    response.final_url = current->href();
    response.body = std::move(ex.body);
    // A streamed answer with no body at all is still shown to the receiver.
    if (request.on_chunk && !ex.answer_seen && response.body_error.empty()) show_answer(ex);
    return response;
  }
}

std::expected<Response, std::string> HttpClient::get_text(const std::string& url, std::vector<Header> headers) {
  Request request;
  request.url = url;
  request.headers = std::move(headers);
  request.read_body = true;
  auto response = get(request);
  if (response && response->body_error.empty()) response->body = text::to_valid_utf8(response->body);
  return response;
}

std::string describe_no_answer(std::string_view url, std::string_view why) {
  return fmt::format("sending the request to {} failed: {}", url, why);
}

std::string describe_status(std::string_view url, long status) {
  return fmt::format("the server answered HTTP {} for {}", status, url);
}

std::string describe_body_failure(std::string_view url, std::string_view why) {
  return fmt::format("reading the answer from {} failed: {}", url, why);
}

std::string describe_decode_failure(std::string_view url, std::string_view why) {
  return fmt::format("decoding the answer from {} failed: {}", url, why);
}

}  // namespace kivo::net
