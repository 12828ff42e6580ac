// Domains to ASCII: IDNA mapping and validation come from libidn2, label by label. Browsers do not
// check where hyphens stand and accept ASCII punctuation beside non-ASCII letters, where libidn2 is
// stricter; the code below works around both, for U-labels and A-labels alike. Symbols that
// libidn2 disallows outright (emoji, "°", "☃") stay refused: it has no mode that admits them.
#include <idn2.h>

#include <cstdint>
#include <memory>

#include "url/host.h"
#include "url/percent.h"

namespace kivo::url {
namespace {

bool is_forbidden_domain_char(unsigned char c) {
  switch (c) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

// --- Punycode, only needed to rebuild labels libidn2 refuses for their hyphens.

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;

std::uint32_t adapt(std::uint64_t delta, std::uint64_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return static_cast<std::uint32_t>(k + (kBase - kTMin + 1) * delta / (delta + kSkew));
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  return k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
}

std::optional<std::u32string> punycode_decode(std::string_view in) {
  std::u32string out;
  std::size_t pos = 0;
  // A delimiter with nothing before it is not one: it is read as a (bad) digit.
  if (std::size_t delim = in.rfind('-'); delim != std::string_view::npos && delim > 0) {
    for (std::size_t i = 0; i < delim; ++i) {
      if (static_cast<unsigned char>(in[i]) >= 0x80) return std::nullopt;
      out.push_back(static_cast<unsigned char>(in[i]));
    }
    pos = delim + 1;
  }
  std::uint64_t n = kInitialN, i = 0;
  std::uint32_t bias = kInitialBias;
  while (pos < in.size()) {
    std::uint64_t old_i = i, w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= in.size()) return std::nullopt;
      char c = in[pos++];
      std::uint32_t digit;
      if (c >= 'a' && c <= 'z') digit = static_cast<std::uint32_t>(c - 'a');
      else if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint32_t>(c - 'A');
      else if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0' + 26);
      else return std::nullopt;
      i += digit * w;
      std::uint32_t t = threshold(k, bias);
      if (digit < t) break;
      w *= kBase - t;
      if (i > 0xFFFFFFFF || w > 0xFFFFFFFF) return std::nullopt;
    }
    std::uint64_t len = out.size() + 1;
    bias = adapt(i - old_i, len, old_i == 0);
    n += i / len;
    i %= len;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

std::string punycode_encode(const std::u32string& in) {
  std::string out;
  for (char32_t c : in)
    if (c < 0x80) out.push_back(static_cast<char>(c));
  std::size_t basic = out.size(), handled = basic;
  if (basic > 0) out.push_back('-');
  std::uint64_t n = kInitialN, delta = 0;
  std::uint32_t bias = kInitialBias;
  auto digit = [](std::uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  while (handled < in.size()) {
    std::uint64_t m = 0x110000;
    for (char32_t c : in)
      if (c >= n && c < m) m = c;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : in) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint64_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        std::uint32_t t = threshold(k, bias);
        if (q < t) break;
        out.push_back(digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(digit(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// --- libidn2

struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};

// libidn2's lookup of one label (or of text that maps into several); the error code on failure.
int lookup(const std::string& label, int flags, std::string& out) {
  char* raw = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                          reinterpret_cast<std::uint8_t**>(&raw), flags);
  std::unique_ptr<char, Idn2Free> owned(raw);
  if (rc == IDN2_OK) out = raw;
  return rc;
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// Without the A-label round trip: it refuses ASCII punctuation in labels that browsers accept, and
// A-labels get validated below through what they decode to.
constexpr int kFlags = IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT | IDN2_NO_ALABEL_ROUNDTRIP;

// libidn2's answer for one label read back as code points; nothing when it became several labels.
std::optional<std::u32string> read_ace(std::string_view ace) {
  if (ace.find('.') != std::string_view::npos) return std::nullopt;
  if (starts_with_xn(ace)) return punycode_decode(ace.substr(4));
  return std::u32string(ace.begin(), ace.end());
}

// A label libidn2 refuses only for where its hyphens stand ("-é", "é-", "ab--é"). Digits around it
// move the hyphens out of the checked places without joining any character; the mapped label is
// then read back without them.
std::optional<std::u32string> map_hyphenated_label(std::string_view label) {
  std::string wrapped = "000";
  wrapped.append(label);
  wrapped.push_back('0');
  std::string ace;
  if (lookup(wrapped, kFlags, ace) != IDN2_OK) return std::nullopt;
  auto mapped = read_ace(ace);
  if (!mapped || mapped->size() < 5 || mapped->compare(0, 3, U"000") != 0 || mapped->back() != U'0')
    return std::nullopt;
  mapped = mapped->substr(3, mapped->size() - 4);
  if ((*mapped)[0] >= 0x80) {
    // The leading digits hid a combining mark at the start of the label; it is not allowed there.
    std::string first;
    append_utf8(first, (*mapped)[0]);
    first.push_back('0');
    if (lookup(first, kFlags, ace) != IDN2_OK) return std::nullopt;
  }
  return mapped;
}

// A U-label as IDNA maps it (lower case, NFC, ignorable characters dropped), once libidn2 has
// found it valid; nothing when it is not.
std::optional<std::u32string> map_label(std::string_view label) {
  std::string ace;
  int rc = lookup(std::string(label), kFlags, ace);
  if (rc == IDN2_OK) return read_ace(ace);
  if (rc == IDN2_HYPHEN_STARTEND || rc == IDN2_2HYPHEN) return map_hyphenated_label(label);
  return std::nullopt;
}

bool is_ascii(const std::u32string& s) {
  for (char32_t c : s)
    if (c >= 0x80) return false;
  return true;
}

void append_mapped(std::string& out, const std::u32string& label) {
  if (is_ascii(label)) {
    for (char32_t c : label) out.push_back(static_cast<char>(c));
  } else {
    out += "xn--";
    out += punycode_encode(label);
  }
}

bool append_label(std::string& out, std::string_view label) {
  bool ascii = true;
  for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  const bool xn = starts_with_xn(label);
  if (ascii && !xn) {
    std::size_t start = out.size();
    out.append(label);
    for (std::size_t i = start; i < out.size(); ++i) out[i] = ascii_lower(out[i]);
    return true;
  }
  if (label.find('\0') != std::string_view::npos) return false;
  if (!xn) {
    std::string ace;
    int rc = lookup(std::string(label), kFlags, ace);
    if (rc == IDN2_OK) {
      out += ace;
      return true;
    }
    if (rc != IDN2_HYPHEN_STARTEND && rc != IDN2_2HYPHEN) return false;
    auto mapped = map_hyphenated_label(label);
    if (!mapped) return false;
    append_mapped(out, *mapped);
    return true;
  }
  // An A-label is decoded here and what it stands for validated as a U-label: libidn2's own A-label
  // checks refuse hyphens and punctuation that browsers accept. It must stand for a label that IDNA
  // leaves as it is, and for more than plain ASCII.
  if (!ascii) return false;
  std::string lower(label);
  for (char& c : lower) c = ascii_lower(c);
  auto decoded = punycode_decode(std::string_view(lower).substr(4));
  if (!decoded || is_ascii(*decoded)) return false;
  std::string unicode;
  for (char32_t c : *decoded) append_utf8(unicode, c);
  auto mapped = map_label(unicode);
  if (!mapped || *mapped != *decoded) return false;
  append_mapped(out, *decoded);
  return true;
}

// Bytes of a label separator at `s[i]`: "." and its ideographic, full-width and half-width forms.
std::size_t separator_at(std::string_view s, std::size_t i) {
  if (s[i] == '.') return 1;
  std::string_view rest = s.substr(i, 3);
  return rest == "\xE3\x80\x82" || rest == "\xEF\xBC\x8E" || rest == "\xEF\xBD\xA1" ? 3 : 0;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // Malformed UTF-8 would decode to U+FFFD, which IDNA never allows.
  for (std::size_t i = 0; i < domain.size();) {
    if (static_cast<unsigned char>(domain[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence_length(domain.substr(i));
    if (n == 0) return std::nullopt;
    i += n;
  }
  std::string out;
  out.reserve(domain.size());
  std::size_t start = 0;
  for (std::size_t i = 0;;) {
    std::size_t sep = i < domain.size() ? separator_at(domain, i) : 0;
    if (i == domain.size() || sep) {
      if (!append_label(out, domain.substr(start, i - start))) return std::nullopt;
      if (i == domain.size()) break;
      out.push_back('.');
      i += sep;
      start = i;
    } else {
      ++i;
    }
  }
  if (out.empty()) return std::nullopt;
  for (char c : out)
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  return out;
}

}  // namespace kivo::url
