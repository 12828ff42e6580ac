#pragma once
// ASCII character classes and case, for protocol text (hosts, schemes, extensions, header words)
// where Unicode case rules must not apply. Any thread.
#include <string>
#include <string_view>

namespace kivo::text {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c & ~0x20) : c; }

// `s` with A-Z made a-z; every other byte as it is.
std::string ascii_lower(std::string_view s);
// `s` with a-z made A-Z; every other byte as it is.
std::string ascii_upper(std::string_view s);
// `a` and `b` are equal when ASCII case is ignored.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace kivo::text
