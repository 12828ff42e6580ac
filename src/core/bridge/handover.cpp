/*
 * Turns the body of POST /add into an AddRequest, the request's cookies into Netscape cookie text,
 * and the request into the record queued for the page. read_add_request parses strictly, then
 * members_of maps the values onto seven slots, by position in the array form or by key in the
 * object form, and the small readers check each slot; the first failure ends the read with its
 * message. bridge_add chains these steps: an unreadable body gives the fixed 400 and a url that is
 * not a web link gives its own 400. Cookies go to the host before the record is pushed, so the
 * record carries the reference the store returned.
 */
#include "bridge/handover.h"

#include <cmath>
#include <limits>

#include "json/parse.h"
#include "url/url.h"

namespace kivo::bridge {
namespace {

using Fail = std::unexpected<std::string>;

// A list member: missing gives an empty list; null or anything but an array is refused.
std::expected<const json::Value*, std::string> list_member(const json::Value& request, std::string_view key) {
  // Only a missing key gives nullptr; a key that is present with null fails the is_array test, so
  // a null list is refused in the object form as well.
  auto it = request.find(key);
  if (it == request.end()) return nullptr;
  if (!it->is_array()) return Fail("`" + std::string(key) + "` is not a list");
  return &*it;
}

// A text member that may be null or missing.
std::expected<std::optional<std::string>, std::string> optional_text(const json::Value* v, std::string_view key) {
  // A missing slot and a JSON null both give nullopt, so callers cannot tell them apart.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return Fail("`" + std::string(key) + "` is not a text");
  return v->get<std::string>();
}

std::expected<std::vector<BrowserCookie>, std::string> read_cookies(const json::Value* list) {
  std::vector<BrowserCookie> cookies;
  // A missing cookies member gives an empty vector; the first cookie that read_record refuses
  // fails the whole list with that cookie's message.
  if (!list) return cookies;
  cookies.reserve(list->size());
  for (const auto& item : *list) {
    auto cookie = json::read_record<BrowserCookie>(item);
    if (!cookie) return Fail(cookie.error());
    cookies.push_back(std::move(*cookie));
  }
  return cookies;
}

std::vector<json::Value> take_list(const json::Value* list) {
  if (!list) return {};
  // members_of has already refused any list that is not an array, so this conversion only ever
  // sees arrays.
  return list->get<std::vector<json::Value>>();
}

// The request's seven values by name, from either form.
struct Members {
  const json::Value* url = nullptr;
  const json::Value* page_url = nullptr;
  const json::Value* title = nullptr;
  const json::Value* cookies = nullptr;
  const json::Value* media = nullptr;
  const json::Value* capture = nullptr;
  const json::Value* links = nullptr;
};

std::expected<Members, std::string> members_of(const json::Value& v) {
  Members m;
  // slots and keys share one order, so position i in the array form and keys[i] in the object form
  // fill the same member; e.g. a four-value array fills url, page_url, title and cookies.
  const json::Value** slots[] = {&m.url, &m.page_url, &m.title, &m.cookies, &m.media, &m.capture, &m.links};
  if (v.is_array()) {
    // url, pageUrl and title must be given by position, and there may be at most seven values, one
    // per slot.
    if (v.size() < 3 || v.size() > 7) return Fail("the request array must hold 3 to 7 values");
    for (std::size_t i = 0; i < v.size(); ++i) *slots[i] = &v[i];
    // In the array form a list may not be null either.
    for (auto* list : {m.cookies, m.media, m.links})
      if (list && !list->is_array()) return Fail("a list of the request is not a list");
    return m;
  }
  if (!v.is_object()) return Fail("the request is not an object");
  constexpr std::string_view keys[] = {"url", "pageUrl", "title", "cookies", "media", "capture", "links"};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    auto it = v.find(keys[i]);
    // Unknown keys are ignored; an absent key leaves its slot null, which the readers treat as not
    // given.
    if (it != v.end()) *slots[i] = &*it;
  }
  for (auto key : {"cookies", "media", "links"})
    if (auto list = list_member(v, key); !list) return Fail(list.error());
  return m;
}

std::string expiry_text(const std::optional<double>& seconds) {
  // No expiry gives 0, which the Netscape format reads as a session cookie.
  if (!seconds) return "0";
  // The fraction is dropped toward zero: 1712.9 gives 1712 and -3.7 gives -3. Values outside the
  // i64 range clamp to its ends instead of going through the cast.
  const double whole = std::trunc(*seconds);
  // 2^63 is exactly representable; anything from there on is past the largest i64.
  if (whole >= 9223372036854775808.0) return std::to_string(std::numeric_limits<std::int64_t>::max());
  // -2^63 itself is the i64 minimum, so it passes on to the cast.
  if (whole < -9223372036854775808.0) return std::to_string(std::numeric_limits<std::int64_t>::min());
  return std::to_string(static_cast<std::int64_t>(whole));
}

// Media and link entries are kept only when they are objects whose url is text.
bool has_text_url(const json::Value& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("url");
  return it != entry.end() && it->is_string();
}

}  // namespace

std::expected<AddRequest, std::string> read_add_request(std::string_view body) {
  auto parsed = json::parse_strict(body, kMaxBodyDepth);
  if (!parsed) return Fail(parsed.error());
  auto m = members_of(*parsed);
  if (!m) return Fail(m.error());
  // url is the one required value: absent, null or not text fails the whole request.
  if (!m->url || !m->url->is_string()) return Fail("`url` is missing or not a text");
  AddRequest request;
  request.url = m->url->get<std::string>();
  auto page = optional_text(m->page_url, "pageUrl");
  if (!page) return Fail(page.error());
  request.pageUrl = std::move(*page);
  auto title = optional_text(m->title, "title");
  if (!title) return Fail(title.error());
  request.title = std::move(*title);
  auto cookies = read_cookies(m->cookies);
  if (!cookies) return Fail(cookies.error());
  request.cookies = std::move(*cookies);
  request.media = take_list(m->media);
  // capture is copied whatever its type; handover_record later keeps it only when it is an object.
  if (m->capture) request.capture = *m->capture;
  request.links = take_list(m->links);
  return request;
}

// Characters are removed rather than replaced, so "a\tb" becomes "ab" and no field can split or
// end a cookie line.
std::string strip_tabs_and_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

std::string netscape_cookie_text(const std::vector<BrowserCookie>& cookies) {
  std::string out = "# Netscape HTTP Cookie File\n";
  for (const auto& c : cookies) {
    std::string domain = strip_tabs_and_breaks(c.domain);
    // The domain is tested after stripping, so a domain made only of breaks is skipped as well.
    if (domain.empty() || c.name.empty()) continue;
    std::string_view flag;
    // A host-only cookie loses every leading dot and gets FALSE in the subdomain column; any other
    // cookie is given one leading dot and TRUE. E.g. host-only "..a.com" becomes "a.com", and
    // non-host-only "a.com" becomes ".a.com".
    if (c.hostOnly) {
      const auto first = domain.find_first_not_of('.');
      domain.erase(0, first == std::string::npos ? domain.size() : first);
      flag = "FALSE";
    } else {
      if (domain.front() != '.') domain.insert(domain.begin(), '.');
      flag = "TRUE";
    }
    out += domain;
    out += '\t';
    out += flag;
    out += '\t';
    // A missing path is written as "/".
    out += c.path ? strip_tabs_and_breaks(*c.path) : std::string("/");
    out += '\t';
    out += c.secure ? "TRUE" : "FALSE";
    out += '\t';
    out += expiry_text(c.expirationDate);
    out += '\t';
    out += strip_tabs_and_breaks(c.name);
    out += '\t';
    out += strip_tabs_and_breaks(c.value);
    out += '\n';
  }
  return out;
}

// Consumes request: media, capture and links are moved out of it, so they should not be read from
// request afterwards.
json::Value handover_record(AddRequest& request, std::optional<std::string> cookie_ref) {
  json::Value record = json::Value::object();
  record["url"] = request.url;
  // pageUrl is kept only when it is a web link; otherwise the record holds null.
  record["pageUrl"] =
      request.pageUrl && url::is_web_link(*request.pageUrl) ? json::Value(*request.pageUrl) : json::Value(nullptr);
  record["title"] = request.title ? json::Value(*request.title) : json::Value(nullptr);
  record["cookieRef"] = cookie_ref ? json::Value(std::move(*cookie_ref)) : json::Value(nullptr);

  json::Value media = json::Value::array();
  for (auto& entry : request.media) {
    // At most kMaxMedia entries are kept. Entries that fail the checks do not count toward the
    // cap, so later good entries can still get in.
    if (media.size() >= kMaxMedia) break;
    if (has_text_url(entry) && url::is_web_link(entry["url"].get_ref<const std::string&>()))
      media.push_back(std::move(entry));
  }
  record["media"] = std::move(media);
  record["capture"] = request.capture.is_object() ? std::move(request.capture) : json::Value(nullptr);

  // A missing or empty links list gives null, while a non-empty list whose entries all fail gives
  // an empty array.
  if (request.links.empty()) {
    record["links"] = nullptr;
  } else {
    json::Value links = json::Value::array();
    for (auto& entry : request.links) {
      if (links.size() >= kMaxLinks) break;
      if (has_text_url(entry)) links.push_back(std::move(entry));
    }
    record["links"] = std::move(links);
  }
  return record;
}

BridgeReply bridge_add(std::string_view body, BridgeHost& host) {
  auto request = read_add_request(body);
  if (!request) return reply_bad_request();
  if (!url::is_web_link(request->url))
    return bridge_json_response(400, json::Value{{"error", "not a web link"}, {"ok", false}});
  std::optional<std::string> ref;
  // Cookies are stored whenever at least one was sent; if every cookie lacked a domain or a name,
  // the stored text is only the header line.
  if (!request->cookies.empty()) ref = host.store_cookies(netscape_cookie_text(request->cookies));
  // The record is pushed last, after the cookie reference exists, so the page never sees a
  // hand-over whose cookies are not yet stored.
  host.push_pending_add(handover_record(*request, std::move(ref)));
  return reply_ok();
}

}  // namespace kivo::bridge
