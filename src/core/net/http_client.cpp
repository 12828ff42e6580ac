#include "net/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "text/unicode.h"

namespace kivo::net {
namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
    return lower(x) == lower(y);
  });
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
  std::vector<Header> headers;
  std::string body;
  bool read_body = false;
  bool headers_done = false;     // the blank line after the last answer's headers came
  bool stopped_at_body = false;  // we ended the transfer ourselves once the headers were in
  bool too_long = false;
  std::size_t max_body = 0;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex->headers.clear();  // a new answer (after an interim 1xx): only the last one counts
    ex->headers_done = false;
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

// A header line with CR, LF or NUL in it would let a value smuggle in further headers.
bool safe_header(const Header& h) {
  auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  return !h.name.empty() && std::ranges::none_of(h.name, bad) && std::ranges::none_of(h.value, bad) &&
         h.name.find(':') == std::string::npos;
}

}  // namespace

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return &h.value;
  return nullptr;
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {
  global_init();
  curl_ = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

HttpClient::HttpClient(HttpClient&& other) noexcept : options_(std::move(other.options_)), curl_(other.curl_) {
  other.curl_ = nullptr;
}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  if (this != &other) {
    if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
    options_ = std::move(other.options_);
    curl_ = other.curl_;
    other.curl_ = nullptr;
  }
  return *this;
}

std::expected<Response, std::string> HttpClient::get(const Request& request) {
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
      if (safe_header(h)) list = curl_slist_append(list, (h.name + ": " + h.value).c_str());

    Exchange ex;
    ex.read_body = request.read_body;
    ex.max_body = options_.max_body_bytes;
    char error_text[CURL_ERROR_SIZE] = {};

    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, current->href().c_str());
    if (post_body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->data());
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    if (options_.max_idle.count() > 0) curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.max_idle.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // every hop is ours to check
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // the address is already in its final form
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    // A setting the library refuses leaves its default in place; the request still goes out.
    if (!options_.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
    if (options_.connect_timeout.count() > 0) {
      long connect_ms = static_cast<long>(options_.connect_timeout.count());
      if (limited) connect_ms = std::min(connect_ms, remaining_ms);
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    }
    if (limited) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, remaining_ms);

    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(list);
    std::string failure;
    if (ex.too_long) {
      failure = "The answer was too long to read.";
    } else if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.stopped_at_body)) {
      failure = error_text[0] ? error_text : curl_easy_strerror(rc);
    }
    // Without a whole header block there is no answer; after it, only the body failed.
    if (!failure.empty() && !ex.headers_done) return std::unexpected(failure);

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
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

}  // namespace kivo::net
