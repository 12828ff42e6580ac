// Reads one URL per line from stdin and prints one JSON line per input with the parts a browser's
// URL object reports. A line that starts with '"' is a JSON string (so it can hold newlines and
// tabs); a line that starts with '[' is a JSON array [input, base] parsed relative to base.
#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

#include "url/url.h"

namespace {

nlohmann::ordered_json describe(const std::string& input, const std::string* base_input) {
  using kivo::url::Url;
  std::optional<Url> base;
  if (base_input) {
    base = Url::parse(*base_input);
    if (!base) return {{"ok", false}};
  }
  auto url = Url::parse(input, base ? &*base : nullptr);
  if (!url) return {{"ok", false}};
  std::string host(url->host());
  std::string port = url->port() ? std::to_string(*url->port()) : "";
  if (!port.empty()) host += ":" + port;
  auto query = url->query().value_or("");
  auto fragment = url->fragment().value_or("");
  return {{"ok", true},
          {"href", url->href()},
          {"host", host},
          {"port", port},
          {"pathname", std::string(url->path())},
          {"search", query.empty() ? std::string() : "?" + std::string(query)},
          {"hash", fragment.empty() ? std::string() : "#" + std::string(fragment)}};
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    nlohmann::ordered_json out;
    if (!line.empty() && (line[0] == '"' || line[0] == '[')) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (parsed.is_string()) {
        out = describe(parsed.get<std::string>(), nullptr);
      } else if (parsed.is_array() && parsed.size() == 2 && parsed[0].is_string() && parsed[1].is_string()) {
        std::string base = parsed[1].get<std::string>();
        out = describe(parsed[0].get<std::string>(), &base);
      } else {
        out = {{"ok", false}, {"error", "bad input line"}};
      }
    } else {
      out = describe(line, nullptr);
    }
    std::cout << out.dump() << '\n';
  }
  return 0;
}
