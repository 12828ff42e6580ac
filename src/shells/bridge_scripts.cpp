/*
 * Fills a bundled bridge script's placeholders with values written as JSON string literals.
 */
#include "shells/bridge_scripts.h"

#include <nlohmann/json.hpp>

namespace kivo::platform {
namespace {

std::string literal(std::string_view value) {
  auto text = nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (auto at = text.find("</"); at != std::string::npos; at = text.find("</", at + 3)) text.replace(at, 2, "<\\/");
  return text;
}

}  // namespace

// The script is the last entry of bridge_scripts() with this key, empty when none matches. A
// placeholder is the quoted "@NAME@", replaced with its quotes. The search goes on past the
// inserted text, so a value holding the placeholder is not replaced again.
std::string filled_bridge_script(std::string_view key,
                                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string script;
  for (const auto& file : bridge_scripts())
    if (file.key == key) script = std::string(file.data);
  for (const auto& [name, value] : values) {
    const std::string placeholder = "\"@" + std::string(name) + "@\"";
    const std::string with = literal(value);
    for (auto at = script.find(placeholder); at != std::string::npos; at = script.find(placeholder, at + with.size()))
      script.replace(at, placeholder.size(), with);
  }
  return script;
}

}  // namespace kivo::platform
