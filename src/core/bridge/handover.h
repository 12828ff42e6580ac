#pragma once
// A hand-over from the browser extension (the body of POST /add): reading it strictly, the
// page's cookies as a Netscape cookie file, and the hand-over record the page takes with
// take_pending. Any thread; bridge_add runs on the bridge thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/host.h"
#include "bridge/reply.h"
#include "json/record.h"
#include "json/value.h"

namespace kivo::bridge {

// The longest body read, in bytes.
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
// Arrays and objects in a body nest at most this deep.
inline constexpr int kMaxBodyDepth = 64;
inline constexpr std::size_t kMaxMedia = 40;
inline constexpr std::size_t kMaxLinks = 3000;

// One cookie as the browser gives it (object, or array of at least the first three values).
struct BrowserCookie {
  std::string domain;
  std::string name;
  std::string value;
  std::optional<std::string> path;
  bool secure = false;
  bool hostOnly = false;
  std::optional<double> expirationDate;  // Unix seconds, may have a fraction
};

// The body of POST /add (object, or array of at least the first three values).
struct AddRequest {
  std::string url;
  std::optional<std::string> pageUrl;
  std::optional<std::string> title;
  std::vector<BrowserCookie> cookies;
  std::vector<json::Value> media;
  json::Value capture;  // null when not given
  std::vector<json::Value> links;
};

// Reads a body: valid UTF-8 JSON, nothing but white space after it, no key of the request or
// of a cookie twice, no null where a list belongs, nesting at most kMaxBodyDepth deep.
std::expected<AddRequest, std::string> read_add_request(std::string_view body);

// `text` without TAB, line feed and carriage return.
std::string strip_tabs_and_breaks(std::string_view text);

// The Netscape cookie file for `cookies`: a header line, then one line of seven TAB-separated
// fields per cookie with a domain and a name. Never holds a CR, nor a TAB or LF inside a field.
std::string netscape_cookie_text(const std::vector<BrowserCookie>& cookies);

// The record for the pending list: keys capture, cookieRef, links, media, pageUrl, title, url.
json::Value handover_record(AddRequest& request, std::optional<std::string> cookie_ref);

// POST /add: reads the body, stores the cookies (when any were sent) before the hand-over is
// queued, and answers 200 {"ok":true}, 400 "bad request" or 400 "not a web link".
BridgeReply bridge_add(std::string_view body, BridgeHost& host);

}  // namespace kivo::bridge

template <>
struct kivo::json::RecordInfo<kivo::bridge::BrowserCookie> {
  using C = kivo::bridge::BrowserCookie;
  static constexpr std::string_view name = "BrowserCookie";
  static constexpr std::size_t min_array = 3;
  static constexpr auto fields =
      std::tuple{required("domain", &C::domain), required("name", &C::name), required("value", &C::value),
                 field("path", &C::path),         field("secure", &C::secure), field("hostOnly", &C::hostOnly),
                 field("expirationDate", &C::expirationDate)};
  static C defaults() { return {}; }
};
