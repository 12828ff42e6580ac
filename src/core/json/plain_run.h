#pragma once
// The bytes a JSON string holds as they stand, found eight at a time: the reader and the writer
// spend most of their time in runs of them. Any thread.
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kivo::json::detail {

// Printable ASCII other than the quote and the backslash (0x7f included). Everything else needs
// a look: an escape, the string's end, a control character or UTF-8 to check.
constexpr bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The first position at or after `pos` whose byte is not plain; text.size() when there is none.
inline std::size_t plain_run_end(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  while (pos + 8 <= text.size()) {
    std::uint64_t x;
    std::memcpy(&x, text.data() + pos, 8);
    const std::uint64_t quote = x ^ (ones * '"');
    const std::uint64_t backslash = x ^ (ones * '\\');
    // High bit of a byte set when it is below 0x20, equal to '"' or '\\', or not ASCII. A borrow
    // can mark bytes after a real one too, so a marked block is searched byte by byte below.
    const std::uint64_t marked =
        (((x - ones * 0x20) & ~x) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | x) & highs;
    if (marked) break;
    pos += 8;
  }
  while (pos < text.size() && plain_byte(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

}  // namespace kivo::json::detail
