/*
 * Parses a URL host into its serialized form. Bracketed text becomes an IPv6 address, and an
 * opaque host has its characters percent-encoded. Otherwise the host is a domain: it is
 * percent-decoded, converted by domain_to_ascii and, when its last label looks numeric, read as an
 * IPv4 address. The IPv4 and IPv6 parsers take whole strings and give nothing on any malformed
 * input, so parse_host never answers a partial host. IPv6 addresses are kept as eight 16-bit
 * pieces and written back with the longest zero run compressed.
 */
#include "url/host.h"

#include <array>
#include <cstdint>

#include "url/percent.h"

namespace kivo::url {
namespace {

// '%' is not refused here.
bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// One dotted part of an IPv4 address: decimal, "0x" hex or leading-zero octal. Values saturate
// well above 2^32 so that overflow still reads as "too big".
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x1F" reads as hex 31 and "010" as octal 8; a bare "0" stays decimal. "0x" alone gives 0,
  // since no digits are left to check.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
    // The cap at 2^40 stays above every accepted range, so a huge part is still refused by
    // parse_ipv4 rather than wrapping around.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Whether the last dotted part (ignoring one trailing dot) looks numeric, which makes the whole
// host an IPv4 address that must parse as one.
bool ends_in_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;
  }
  std::string_view last = s.substr(s.rfind('.') + 1);  // npos + 1 == 0
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_ascii_digit(c);
  // A last label of digits counts even if it cannot parse, so "example.999999999999" is sent to
  // parse_ipv4 and refused there.
  return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  while (true) {
    // Reached only with a fifth part still to read, so five parts are refused.
    if (count == 4) return std::nullopt;
    std::size_t dot = s.find('.');
    auto n = parse_ipv4_number(s.substr(0, dot));
    if (!n) return std::nullopt;
    parts[count++] = *n;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (parts[i] > 255) return std::nullopt;
  // The last part fills the bytes the others leave: alone it must be below 2^32, after one part
  // below 2^24, and after three below 2^8.
  if (parts[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = parts[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += parts[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0, p = 0, n = s.size();
  std::optional<std::size_t> compress;
  auto at = [&](std::size_t i) { return i < n ? s[i] : '\0'; };
  // A leading ':' must be part of "::", which sets the compression point at piece 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < n) {
    if (piece == 8) return std::nullopt;
    // A ':' here follows one already consumed after a piece, so this is a middle "::"; a second
    // one is refused.
    if (s[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // At most four hex digits are read; a fifth is neither ':' nor '.' and is refused below.
    while (length < 4 && p < n && is_ascii_hex(s[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(s[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0 || piece > 6) return std::nullopt;
      // Rewinds over the digits just read, which were the first decimal number rather than hex.
      p -= length;
      int numbers_seen = 0;
      while (p < n) {
        if (numbers_seen > 0) {
          if (s[p] != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        int ipv4_piece = -1;
        // Each number is decimal, at most 255 and without a leading zero.
        while (p < n && is_ascii_digit(s[p])) {
          int digit = s[p] - '0';
          if (ipv4_piece == -1) ipv4_piece = digit;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + digit;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        // Two decimal numbers fill one 16-bit piece.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A trailing single ':', as in "1:", is refused.
      if (p == n) return std::nullopt;
    } else if (p < n) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces written after the compression point to the end. For "1::2", pieces 0 and 2
    // hold 1 and 2 and compress is 2; one swap moves the 2 to piece 7, giving 1:0:0:0:0:0:0:2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be given.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict > keeps the first of equal runs, and since best_len starts at 1 a single zero
    // piece is never compressed.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // At index 0 no ':' precedes, so "::" is written; elsewhere the previous piece's ':'
      // supplies the first one. For 1:0:0:0:0:0:0:1 this gives "[1::1]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 15;
      // Leading zero digits are dropped, but a zero piece still writes "0".
      if (d || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (is_forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
    append_encoded(out, static_cast<unsigned char>(c), kC0ControlSet);
  }
  return out;
}

}  // namespace

std::optional<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    // The brackets are stripped before parsing and put back by serialize_ipv6; a lone "[" is
    // refused.
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  // Opaque hosts skip the decoding and the domain and IPv4 steps.
  if (opaque) return parse_opaque_host(input);
  std::string domain;
  domain.reserve(input.size());
  append_decoded(domain, input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // A host whose last label looks numeric is either an IPv4 address or refused.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace kivo::url
