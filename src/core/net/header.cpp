#include "net/header.h"

#include "text/ascii.h"

namespace kivo::net {

const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (text::iequals_ascii(header.name, name)) return &header.value;
  }
  return nullptr;
}

}  // namespace kivo::net
