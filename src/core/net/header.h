#pragma once
// One HTTP header field, and the one lookup by name that the client and the loopback server
// share. Any thread.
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

}  // namespace kivo::net
