#pragma once
// Small UTF-8 text helpers. Any thread.
#include <string>
#include <string_view>

namespace kivo::text {

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// `s` without Unicode white space at either end.
std::string_view trim(std::string_view s);
// True when `s` is empty or only Unicode white space.
bool is_blank(std::string_view s);
// `s` with every invalid UTF-8 sequence replaced by one U+FFFD (a cut-off character counts once).
std::string to_valid_utf8(std::string_view s);
// The same text as `to_valid_utf8` gives, appended to `out`.
void append_valid_utf8(std::string& out, std::string_view s);
// Decodes the code point at s[i] and advances i; invalid bytes decode as U+FFFD, one byte each.
char32_t next_code_point(std::string_view s, std::size_t& i);
// Appends `c` as UTF-8.
void append_utf8(std::string& out, char32_t c);
// The longest start of valid UTF-8 `s` that fits in `max_bytes` without splitting a character as
// the reader sees it: a letter keeps its accents, an emoji its modifiers and the emoji joined to it,
// a flag both its letters (see text/combining.h).
std::string_view cut_utf8(std::string_view s, std::size_t max_bytes);

}  // namespace kivo::text
