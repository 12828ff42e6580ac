#pragma once
// One HTTP header field, the one lookup by name that the client and the loopback server share,
// and a status in words for the user. Any thread.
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

}  // namespace kivo::net
