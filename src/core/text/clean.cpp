#include "text/clean.h"

#include <array>

#include "text/ascii.h"
#include "text/unicode.h"

namespace kivo::text {
namespace {

bool is_replaced_in_file_names(char32_t c) {
  if (c < 0x20) return true;
  if (c >= 0x80) return false;
  return std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_reserved_device_name(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kReserved = {"CON",  "PRN",  "AUX",  "NUL", "COM1",
                                                                "COM2", "COM3", "LPT1", "LPT2"};
  const std::string upper = ascii_upper(name);
  for (auto reserved : kReserved)
    if (upper == reserved) return true;
  return false;
}

}  // namespace

std::string sanitize_file_name(std::string_view name, std::size_t max_chars) {
  std::string out;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < name.size() && taken < max_chars; ++taken) {
    char32_t c = next_code_point(name, i);
    append_utf8(out, is_replaced_in_file_names(c) ? U'_' : c);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  std::string_view trimmed = trim(out);
  if (trimmed.empty() || is_reserved_device_name(trimmed)) return "download";
  return std::string(trimmed);
}

std::string filter_arg_chars(std::string_view text, std::size_t max_chars) {
  std::string out;
  for (char c : text) {
    if (out.size() >= max_chars) break;
    if (is_ascii_alnum(c) || c == '*' || c == ',' || c == '-' || c == '.' || c == '_') out += c;
  }
  return out;
}

std::string strip_error_prefix(std::string_view text) {
  static constexpr std::string_view kPrefix = "ERROR: ";
  std::string out;
  for (std::size_t at = 0;;) {
    std::size_t found = text.find(kPrefix, at);
    out.append(text.substr(at, found - at));
    if (found == std::string_view::npos) return out;
    at = found + kPrefix.size();
  }
}

}  // namespace kivo::text
