#include "net/header.h"

#include <algorithm>

namespace kivo::net {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

}  // namespace

const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (std::ranges::equal(header.name, name, [](char a, char b) { return ascii_lower(a) == ascii_lower(b); }))
      return &header.value;
  }
  return nullptr;
}

}  // namespace kivo::net
