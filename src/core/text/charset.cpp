#include "text/charset.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

#include "text/ascii.h"
#include "text/unicode.h"

namespace kivo::text {
namespace {

// The iconv name for a charset label; empty for UTF-8 (decoded without iconv).
std::string iconv_name(std::string_view label) {
  const std::string l = ascii_lower(trim(label));
  if (l.empty() || l == "utf-8" || l == "utf8" || l == "unicode-1-1-utf-8") return {};
  if (l == "iso-8859-1" || l == "iso8859-1" || l == "latin1" || l == "l1" || l == "us-ascii" || l == "ascii" ||
      l == "windows-1252" || l == "cp1252" || l == "x-cp1252")
    return "CP1252";
  return l;
}

// Decodes with iconv; each byte it cannot take becomes one U+FFFD. Nothing when iconv does not
// know the charset.
bool iconv_decode(std::string_view bytes, const std::string& from, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buffer[4096];
  while (in_left > 0) {
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    const std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    if (rc == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or a cut-off sequence at the end: one replacement, then on with the next byte.
      append_utf8(out, U'\uFFFD');
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return true;
}

}  // namespace

std::string charset_of(std::string_view content_type) {
  std::string_view rest = content_type;
  while (true) {
    const auto semi = rest.find(';');
    if (semi == std::string_view::npos) return {};
    rest.remove_prefix(semi + 1);
    std::string_view param = trim(rest.substr(0, rest.find(';')));
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || ascii_lower(trim(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
}

std::string decode_to_utf8(std::string_view bytes, std::string_view charset) {
  std::string from;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
    from = "UTF-16LE";
  } else if (bytes.starts_with("\xFE\xFF")) {
    bytes.remove_prefix(2);
    from = "UTF-16BE";
  } else {
    from = iconv_name(charset);
  }
  std::string out;
  if (!from.empty() && iconv_decode(bytes, from, out)) return out;
  return to_valid_utf8(bytes);
}

}  // namespace kivo::text
