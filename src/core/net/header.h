#pragma once
// One HTTP header field, the one lookup by name that the client and the loopback server share,
// a status in words for the user, and the dates headers carry. Any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::net {

struct Header {
  std::string name;
  std::string value;  // as received (surrounding blanks removed); may hold any byte
};

// The value of the first header called `name`, ASCII letters compared in either case; nullptr
// when there is none.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name);

// A refusal's status with the words HTTP gives it where they tell the user more than the number
// does ("403 Forbidden"): the page knows a missing file, a refused access and a rate limit by them.
std::string status_words(long status);

// The Unix time in seconds that an HTTP date names, in any of the three forms HTTP allows
// ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994");
// nothing for any other text.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace kivo::net
