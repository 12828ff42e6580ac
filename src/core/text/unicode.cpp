#include "text/unicode.h"

#include "text/combining.h"

namespace kivo::text {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    ++i;
    return c;
  }
  if (c >= 0xC2 && c <= 0xDF && left >= 2 && cont(i + 1)) {
    char32_t v = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    i += 2;
    return v;
  }
  if (c >= 0xE0 && c <= 0xEF && left >= 3 && cont(i + 1) && cont(i + 2)) {
    char32_t v = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
      i += 3;
      return v;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && left >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t v = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    if (v >= 0x10000 && v <= 0x10FFFF) {
      i += 4;
      return v;
    }
  }
  ++i;
  return 0xFFFD;
}

namespace {

// Where the code point that ends at byte `end` of `s` starts (a byte that is not valid UTF-8
// counts as one).
std::size_t previous_code_point_at(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t probe = start;
  next_code_point(s, probe);
  return probe == end ? start : end - 1;
}

// False where a cut at byte `at` (between two code points) would split a character as the reader
// sees it: before a mark or a joiner, after a zero-width joiner, or between the two letters of a
// flag.
bool may_cut_at(std::string_view s, std::size_t at) {
  std::size_t i = at;
  const char32_t next = next_code_point(s, i);
  if (extends_previous(next)) return false;
  std::size_t before = previous_code_point_at(s, at);
  std::size_t probe = before;
  const char32_t previous = next_code_point(s, probe);
  if (previous == kZeroWidthJoiner) return false;
  if (!is_regional_indicator(next) || !is_regional_indicator(previous)) return true;
  // Regional indicators pair up from the first of a run: a cut after an odd count splits a pair.
  std::size_t run = 1;
  while (before > 0) {
    const std::size_t start = previous_code_point_at(s, before);
    probe = start;
    if (!is_regional_indicator(next_code_point(s, probe))) break;
    ++run;
    before = start;
  }
  return run % 2 == 0;
}

}  // namespace

std::string_view cut_utf8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  // Continuation bytes (10xxxxxx) belong to the character that starts before them.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  while (end > 0 && !may_cut_at(s, end)) end = previous_code_point_at(s, end);
  return s.substr(0, end);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t probe = start;
    char32_t c = next_code_point(s, probe);
    if (probe != end || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

namespace {

// The bytes of the invalid sequence at s[i]: its lead byte and the continuation bytes that could
// still have completed it (a cut-off character is one fault, not one per byte).
std::size_t invalid_sequence_length(std::string_view s, std::size_t i) {
  const unsigned char lead = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) need = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) need = 3, lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
  else if (lead >= 0xF0 && lead <= 0xF4) need = 4, lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
  std::size_t len = 1;
  for (; len < need && i + len < s.size(); ++len) {
    const unsigned char c = static_cast<unsigned char>(s[i + len]);
    if (len == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) break;
  }
  return len;
}

}  // namespace

void append_valid_utf8(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Runs of ASCII, nearly all of a program's output, are copied at once.
    std::size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    std::size_t start = i;
    char32_t c = next_code_point(s, i);
    if (c == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) {
      i = start + invalid_sequence_length(s, start);
      append_utf8(out, c);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  append_valid_utf8(out, s);
  return out;
}

}  // namespace kivo::text
