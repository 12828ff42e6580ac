#include "net/header.h"

#include "text/ascii.h"

namespace kivo::net {

const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (text::iequals_ascii(header.name, name)) return &header.value;
  }
  return nullptr;
}

std::string status_words(long status) {
  switch (status) {
    case 403:
      return "403 Forbidden";
    case 404:
      return "404 Not Found";
    case 429:
      return "429 Too Many Requests";
    default:
      return std::to_string(status);
  }
}

}  // namespace kivo::net
