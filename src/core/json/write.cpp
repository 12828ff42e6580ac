/*
 * Turns JSON values into text with the program's own number and string forms, and rewrites
 * finished JSON text as pure ASCII. write_value walks a value recursively, handing numbers to
 * append_double and strings and keys to append_string, which copies plain runs whole and escapes
 * the rest; dump and dump_pretty only choose the indent. append_ascii and make_ascii work on text
 * already written, escaping each character outside ASCII through ascii_run_end and
 * append_unicode_escape. No state is shared between calls.
 */
#include "json/write.h"

#include "json/plain_run.h"
#include "text/unicode.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kivo::json {
namespace {

// Recurses once per nesting level. With indent 0 the text is compact; otherwise each element or
// key starts a new line indented by indent times its depth, and the closing bracket returns to the
// parent's depth. Keys come out in the value's own iteration order: sorted for Value, insertion
// order for Ordered.
template <class J>
void write_value(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    // Discarded values, like binary ones below, have no JSON text and are written as null.
    case nlohmann::detail::value_t::discarded:
      out += "null";
      return;
    case nlohmann::detail::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::detail::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::detail::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::detail::value_t::number_float:
      append_double(out, v.template get<double>());
      return;
    case nlohmann::detail::value_t::string:
      append_string(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::detail::value_t::binary:
      out += "null";
      return;
    case nlohmann::detail::value_t::array: {
      // Empty containers stay on one line even when indenting, since no element asks for a line
      // break.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        write_value(out, item, indent, depth + 1);
      }
      if (indent) newline(depth);
      out += ']';
      return;
    }
    case nlohmann::detail::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        append_string(out, it.key());
        out += indent ? ": " : ":";
        write_value(out, it.value(), indent, depth + 1);
      }
      if (indent) newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Zero keeps its sign, so "-0.0" reads back as negative zero; both forms carry ".0" to stay
  // floating.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[32];
  // Whole numbers, most of the numbers in a job, are their integer's digits and ".0".
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    // Below 1e15 a whole double converts exactly to int64, e.g. 42.0 gives "42" and then ".0".
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value)).ptr - buf));
    out += ".0";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "1.2345e+02".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // The sign is written here and stripped, so digits and exponent come from the rest alone.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  char digit_buf[24];
  std::size_t len = 0;
  // The mantissa's digits without its point; a shortest round-trip double has at most 17 of them,
  // within digit_buf.
  for (char c : sci.substr(0, e))
    if (c != '.') digit_buf[len++] = c;
  const std::string_view digits(digit_buf, len);
  int exp = 0;
  // std::from_chars takes no leading '+', so it is skipped; a '-' is read as part of the exponent.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const int point = exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(len);
  // E.g. 1.5e15 has digits "15" and point 16, giving "15", fourteen zeros and ".0".
  if (point >= n && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // buf is free for reuse, since the digits were already copied into digit_buf.
    const auto exp_end = std::to_chars(buf, buf + sizeof buf, exp).ptr;
    out.append(buf, static_cast<std::size_t>(exp_end - buf));
  }
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

namespace {

void append_escaped_ascii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  // Room for the text and both quotes; escapes can still grow it.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of plain bytes, by far the most of any text, are copied in one go.
    const std::size_t run = detail::plain_run_end(text, i);
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      append_escaped_ascii(out, c);
      ++i;
      continue;
    }
    const std::size_t start = i;
    text::next_code_point(text, i);  // an invalid byte decodes as U+FFFD, one byte at a time
    // The byte here is 0x80 or above, so a valid sequence spans at least two bytes; a one-byte
    // step therefore marks an invalid byte. Valid sequences are copied unescaped.
    if (i - start == 1) out += "\xEF\xBF\xBD";
    else out.append(text.data() + start, i - start);
  }
  out += '"';
}

namespace {

// The first byte of `text` at or after `pos` outside ASCII; text.size() when there is none.
std::size_t ascii_run_end(std::string_view text, std::size_t pos) {
  // The high bit of each of eight bytes; words are read with memcpy so the text need not be
  // aligned.
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  while (pos + 8 <= text.size()) {
    std::uint64_t x;
    std::memcpy(&x, text.data() + pos, 8);
    // Any byte at 0x80 or above stops the word loop; the byte loop below finds which one and also
    // covers a tail shorter than eight.
    if (x & highs) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

void append_unicode_escape(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                         kHex[unit & 0xF]};
  out.append(escape, sizeof escape);
}

}  // namespace

void append_ascii(std::string& out, std::string_view json) {
  std::size_t i = 0;
  while (i < json.size()) {
    const std::size_t run = ascii_run_end(json, i);
    out.append(json.data() + i, run - i);
    i = run;
    if (i == json.size()) break;
    char32_t c = text::next_code_point(json, i);
    // E.g. U+1F600 less 0x10000 is 0xF600; its top ten bits give 0xD83D and its bottom ten 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      append_unicode_escape(out, 0xD800 + static_cast<unsigned>(c >> 10));
      append_unicode_escape(out, 0xDC00 + static_cast<unsigned>(c & 0x3FF));
    } else {
      append_unicode_escape(out, static_cast<unsigned>(c));
    }
  }
}

void make_ascii(std::string& json) {
  const std::size_t first = ascii_run_end(json, 0);
  // Text already in ASCII returns here with nothing allocated or copied.
  if (first == json.size()) return;
  std::string out;
  // Each escape turns two to four bytes into six or twelve, so the string may still grow past this
  // extra quarter.
  out.reserve(json.size() + json.size() / 4);
  out.append(json, 0, first);
  append_ascii(out, std::string_view(json).substr(first));
  json.swap(out);
}

// Compact forms use indent 0; pretty forms indent two spaces per level from depth 0.
std::string dump(const Value& value) {
  std::string out;
  write_value(out, value, 0, 0);
  return out;
}
std::string dump(const Ordered& value) {
  std::string out;
  write_value(out, value, 0, 0);
  return out;
}
std::string dump_pretty(const Value& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}
std::string dump_pretty(const Ordered& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

}  // namespace kivo::json
