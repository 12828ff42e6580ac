#include "text/clean.h"

#include <algorithm>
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

// The longest an extension may be to be kept whole when a name is cut, and what a cut name
// keeps at least in front of it.
constexpr std::size_t kLongestExtension = 16;
constexpr std::string_view kStandInStem = "download";

std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); next_code_point(s, i)) ++n;
  return n;
}

// The longest start of valid UTF-8 `s` of at most `max_chars` characters and `max_bytes` bytes
// that ends between two characters as the reader sees them.
std::string_view cut_text(std::string_view s, std::size_t max_chars, std::size_t max_bytes) {
  std::size_t end = 0;
  for (std::size_t taken = 0; end < s.size() && taken < max_chars; ++taken) next_code_point(s, end);
  return cut_utf8(s, std::min(end, max_bytes));
}

// A short last part after a dot, without white space, is taken for an extension.
bool may_be_extension(std::string_view part) {
  if (part.empty() || part.size() > kLongestExtension) return false;
  for (std::size_t i = 0; i < part.size();)
    if (is_unicode_space(next_code_point(part, i))) return false;
  return true;
}

// Where the extension of `name` starts (at its '.'), not the whole name; npos when it has none.
std::size_t extension_at(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
  return may_be_extension(name.substr(dot + 1)) ? dot : std::string_view::npos;
}

// `name` within both limits: the end of its stem gives way, its extension stays.
std::string fit(std::string name, std::size_t max_chars, std::size_t max_bytes) {
  if (name.size() <= max_bytes && count_code_points(name) <= max_chars) return name;
  const std::size_t dot = extension_at(name);
  const std::size_t extension_chars = dot == std::string::npos ? 0 : count_code_points(name.substr(dot));
  const std::size_t extension_bytes = dot == std::string::npos ? 0 : name.size() - dot;
  // An extension that leaves no room for a stem in front of it is cut with the rest.
  if (dot == std::string::npos || extension_chars + kStandInStem.size() > max_chars ||
      extension_bytes + kStandInStem.size() > max_bytes)
    return std::string(cut_text(name, max_chars, max_bytes));
  std::string_view stem = cut_text(std::string_view(name).substr(0, dot), max_chars - extension_chars,
                                   max_bytes - extension_bytes);
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  if (is_blank(stem)) stem = kStandInStem;
  return std::string(stem) + name.substr(dot);
}

}  // namespace

// `name` without the dots (and white space) it starts with, which would hide the file. A name that
// is only a dot and an extension (".mp4") keeps it behind a stand-in stem.
std::string unhidden(std::string name) {
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t next = start;
    const char32_t c = next_code_point(name, next);
    if (c != U'.' && !is_unicode_space(c)) break;
    start = next;
  }
  if (start == 0) return name;
  const bool lone_extension = name[start - 1] == '.' && name.find('.', start) == std::string::npos &&
                              may_be_extension(std::string_view(name).substr(start));
  name.erase(0, start);
  return lone_extension ? std::string(kStandInStem) + "." + name : name;
}

std::string sanitize_file_name(std::string_view name, std::size_t max_chars, std::size_t max_bytes) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = next_code_point(name, i);
    append_utf8(out, is_replaced_in_file_names(c) ? U'_' : c);
  }
  out = fit(unhidden(std::move(out)), max_chars, max_bytes);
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
