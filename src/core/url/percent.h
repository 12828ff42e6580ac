#pragma once
// Byte classes and percent-encoding shared by the URL parser, the host parser and form encoding.
// Internal to kivo::url. Any thread.
#include <array>
#include <string>
#include <string_view>

#include "text/ascii.h"

namespace kivo::url {

// A set of bytes: the ones to percent-encode, or the ones that end a run. Every percent-encode set
// below holds all bytes >= 0x80.
class ByteSet {
 public:
  constexpr bool contains(unsigned char c) const { return member_[c]; }
  constexpr ByteSet with(std::string_view chars) const {
    ByteSet s = *this;
    for (char c : chars) s.member_[static_cast<unsigned char>(c)] = true;
    return s;
  }
  // C0 controls, DEL and every non-ASCII byte: the base of every percent-encode set.
  static constexpr ByteSet c0_control() {
    ByteSet s;
    for (int c = 0; c < 0x100; ++c) s.member_[c] = c < 0x20 || c >= 0x7F;
    return s;
  }

 private:
  std::array<bool, 256> member_{};  // a plain table: one load per byte on the hot paths
};

inline constexpr ByteSet kC0ControlSet = ByteSet::c0_control();
inline constexpr ByteSet kFragmentSet = kC0ControlSet.with(" \"<>`");
inline constexpr ByteSet kQuerySet = kC0ControlSet.with(" \"#<>");
inline constexpr ByteSet kSpecialQuerySet = kQuerySet.with("'");
inline constexpr ByteSet kPathSet = kQuerySet.with("?^`{}");
inline constexpr ByteSet kUserinfoSet = kPathSet.with("/:;=@[\\]^|");
inline constexpr ByteSet kComponentSet = kUserinfoSet.with("$%&+,");
inline constexpr ByteSet kFormSet = kComponentSet.with("!'()~");

// Appends `c`, as "%XX" (upper-case hex) when it is in `set`.
inline void append_encoded(std::string& out, unsigned char c, const ByteSet& set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!set.contains(c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  const char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
  out.append(esc, 3);
}

// Appends `s`, escaping the bytes in `set`; runs that need no escaping are copied whole.
inline void append_encoded(std::string& out, std::string_view s, const ByteSet& set) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!set.contains(static_cast<unsigned char>(s[i]))) continue;
    out.append(s, run, i - run);
    append_encoded(out, static_cast<unsigned char>(s[i]), set);
    run = i + 1;
  }
  out.append(s, run, s.size() - run);
}

using text::ascii_lower;
using text::is_ascii_alpha;
using text::is_ascii_digit;
constexpr bool is_ascii_hex(char c) { return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
constexpr int hex_value(char c) { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Appends the percent-decoding of `input` to `out`.
void append_decoded(std::string& out, std::string_view input);

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is malformed.
std::size_t utf8_sequence_length(std::string_view s);
// `input` with each malformed UTF-8 sequence replaced by U+FFFD, as a decoder would read it.
std::string utf8_scrub(std::string_view input);

}  // namespace kivo::url
