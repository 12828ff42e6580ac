#pragma once
// Reading cookie text in the Netscape cookie-file format (tab-separated lines of domain,
// sub-domains flag, path, secure flag, expiry, name, value; "#HttpOnly_" lines are cookies) and
// picking the cookies that go with one request. Pure functions; any thread.
//
// A cookie goes to a request when the host is the cookie's domain, or a sub-domain of it when the
// sub-domains flag is TRUE, and, for a cookie marked secure, the request is https. Its path and
// expiry play no part: the text is what the browser handed over for the site.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

namespace kivo::workers {

// Where a request goes, as far as cookies care.
struct CookieTarget {
  std::string host;      // ASCII lower case, as the address names it (a leading "www." kept)
  bool secure = false;   // https
};

// The target of an address.
CookieTarget cookie_target(const url::Url& address);

// name=value of one cookie line when that cookie goes to `target`.
std::optional<std::string> match_cookie_line(std::string_view line, const CookieTarget& target);

// name=value of every cookie in `text` that goes to `target`, in file order. Comments (other than
// "#HttpOnly_" lines), blank lines and lines of fewer than seven fields are skipped.
std::vector<std::string> cookie_file_lines(std::string_view text, const CookieTarget& target);

// The text of a cookie file; empty when it is missing, unreadable or not valid UTF-8.
std::string read_cookie_text(const std::filesystem::path& file);

// The value of the Cookie header for a request to `address`: the matching cookies joined by
// "; "; empty when none match (then no Cookie header is sent).
std::string cookie_header(std::string_view text, const url::Url& address);

}  // namespace kivo::workers
