#include "url/percent.h"

namespace kivo::url {

void append_decoded(std::string& out, std::string_view input) {
  while (!input.empty()) {
    std::size_t pct = input.find('%');
    out.append(input.substr(0, pct));
    if (pct == std::string_view::npos) return;
    if (pct + 2 < input.size() && is_ascii_hex(input[pct + 1]) && is_ascii_hex(input[pct + 2])) {
      out.push_back(static_cast<char>(hex_value(input[pct + 1]) * 16 + hex_value(input[pct + 2])));
      input.remove_prefix(pct + 3);
    } else {
      out.push_back('%');
      input.remove_prefix(pct + 1);
    }
  }
}

namespace {

// How many bytes at the start of `s` belong to one UTF-8 sequence: the whole sequence when it is
// well-formed (`valid` set), else its longest well-formed prefix (at least one byte), which a
// decoder replaces by a single U+FFFD.
std::size_t utf8_scan(std::string_view s, bool& valid) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  valid = false;
  if (lead < 0x80) {
    valid = true;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) need = 1;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return i;
    unsigned char c = byte(i);
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return i;
  }
  valid = true;
  return need + 1;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  bool valid;
  std::size_t n = utf8_scan(s, valid);
  return valid ? n : 0;
}

std::string utf8_scrub(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  while (!input.empty()) {
    bool valid;
    std::size_t n = utf8_scan(input, valid);
    if (valid) out.append(input.substr(0, n));
    else out.append("\xEF\xBF\xBD");
    input.remove_prefix(n);
  }
  return out;
}

}  // namespace kivo::url
