/*
 * Reads JSON by recursive descent over one string_view, with a single cursor pos_ that every
 * method advances. read_scalar fully reads strings, numbers and literals, but for an array or
 * object it only reports the kind. read_value or skip_value then take the bracket through
 * read_object_keys or read_array, which call back into them for each member and count depth_
 * around every level. Each failure goes through fail, and callers pass its false straight up.
 */
#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "json/plain_run.h"
#include "json/write.h"
#include "text/unicode.h"

namespace kivo::json {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Strings are quoted and escaped by the writer, so control characters show as escapes. The final
// return is reached only for a kind outside the enum.
std::string describe(const Scalar& s) {
  switch (s.kind) {
    case Scalar::Kind::null: return "null";
    case Scalar::Kind::boolean: return fmt::format("boolean `{}`", s.boolean);
    case Scalar::Kind::integer: return fmt::format("integer `{}`", s.integer);
    case Scalar::Kind::unsigned_integer: return fmt::format("integer `{}`", s.unsigned_integer);
    case Scalar::Kind::floating: return fmt::format("floating point `{}`", format_double(s.floating));
    case Scalar::Kind::string: {
      std::string quoted;
      append_string(quoted, s.string);
      return "string " + quoted;
    }
    case Scalar::Kind::array: return "sequence";
    case Scalar::Kind::object: return "map";
  }
  return "value";
}

bool Reader::fail(std::string message) {
  if (error_.empty()) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    error_ = fmt::format("{} at line {} column {}", message, line, column);
  }
  return false;
}

bool Reader::fail_to_take(char c) {
  // take has already skipped white space through peek, so pos_ at the end means the input ran out
  // rather than held a wrong byte.
  if (pos_ >= text_.size()) return fail("unexpected end of input");
  return fail(fmt::format("expected `{}`", c));
}

bool Reader::finish() {
  skip_space();
  if (pos_ != text_.size()) return fail("trailing characters");
  return true;
}

// Out views the text itself when plain bytes run from the quote to a closing quote. Otherwise pos_
// still stands on the opening quote and the string is decoded into scratch. In that case out is
// valid only while scratch is unchanged.
bool Reader::read_string_view(std::string_view& out, std::string& scratch) {
  if (peek() == '"') {
    const std::size_t end = detail::plain_run_end(text_, pos_ + 1);
    if (end < text_.size() && text_[end] == '"') {
      out = text_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
      return true;
    }
  }
  if (!read_string(scratch)) return false;
  out = scratch;
  return true;
}

// Plain bytes and whole UTF-8 sequences are not copied one at a time. The stretch starting at run
// is appended in one piece at each backslash and at the closing quote.
bool Reader::read_string(std::string& out) {
  if (!take('"')) return false;
  out.clear();
  std::size_t run = pos_;  // start of the bytes not yet copied
  while (true) {
    pos_ = detail::plain_run_end(text_, pos_);
    if (pos_ >= text_.size()) return fail("unexpected end of input in a string");
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      out.append(text_.substr(run, pos_ - run));
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail("control character in a string");
    if (c >= 0x80) {
      // A valid sequence starting at 0x80 or more spans at least two bytes, so an advance of one
      // is taken as invalid. The bytes stay in the pending run.
      std::size_t next = pos_;
      text::next_code_point(text_, next);
      if (next - pos_ == 1) return fail("invalid UTF-8 in a string");
      pos_ = next;
      continue;
    }
    // A backslash: what it escapes is appended decoded.
    out.append(text_.substr(run, pos_ - run));
    if (++pos_ >= text_.size()) return fail("unexpected end of input in a string");
    switch (text_[pos_++]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Reads exactly four hex digits and advances only when all four are valid: "00e9" gives
        // 0xE9.
        auto hex4 = [&](char32_t& v) {
          if (pos_ + 4 > text_.size()) return false;
          v = 0;
          for (int k = 0; k < 4; ++k) {
            int d = hex_digit(text_[pos_ + k]);
            if (d < 0) return false;
            v = v * 16 + static_cast<char32_t>(d);
          }
          pos_ += 4;
          return true;
        };
        char32_t cp = 0;
        if (!hex4(cp)) return fail("invalid escape in a string");
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in a string");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          char32_t low = 0;
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return fail("lone leading surrogate in a string");
          pos_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail("invalid surrogate pair in a string");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(out, cp);
        break;
      }
      default:
        // Steps back so the error points at the unknown escape letter.
        --pos_;
        return fail("invalid escape in a string");
    }
    run = pos_;
  }
}

// Checks JSON number syntax by hand before converting exactly the checked span, since from_chars
// would accept forms such as "01". Only read_scalar calls this, with pos_ on '-' or a digit.
bool Reader::read_number(Scalar& out) {
  const std::size_t start = pos_;
  auto digits = [&] {
    std::size_t from = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ - from;
  };
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  const std::size_t int_start = pos_;
  const std::size_t int_digits = digits();
  // "0" and "0.5" pass, while "-" and "01" fail.
  if (int_digits == 0) return fail("invalid number");
  if (int_digits > 1 && text_[int_start] == '0') return fail("invalid number (leading zero)");
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (digits() == 0) return fail("invalid number");
    is_float = true;
  }
  // The exponent may carry one sign but needs digits: "1E-5" passes, "1e+" fails.
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return fail("invalid number");
    is_float = true;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // A leading '-' gives the signed kind and anything else the unsigned kind, so the full uint64
  // range fits. "18446744073709551616" overflows both and falls through.
  if (!is_float) {
    if (negative) {
      std::int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        out.kind = Scalar::Kind::integer;
        out.integer = v;
        return true;
      }
    } else {
      std::uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        out.kind = Scalar::Kind::unsigned_integer;
        out.unsigned_integer = v;
        return true;
      }
    }
    // Too large for a 64-bit integer: kept as a floating-point number.
  }
  double d = 0;
  auto res = std::from_chars(first, last, d);
  if (res.ec == std::errc::result_out_of_range) {
    // Too small to hold reads as zero; too large is refused.
    const std::string_view number(first, static_cast<std::size_t>(last - first));
    // Underflow is told by a negative exponent: "1e-400" reads as 0.0 and "-1e-400" as -0.0, while
    // "1e400" fails.
    if (number.find("e-") == std::string_view::npos && number.find("E-") == std::string_view::npos)
      return fail("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc()) {
    return fail("invalid number");
  }
  out.kind = Scalar::Kind::floating;
  out.floating = d;
  return true;
}

bool Reader::read_literal(std::string_view word) {
  // substr stops at the text's end, so "tru" fails. The byte after the word is left to the
  // caller's next peek or finish.
  if (text_.substr(pos_, word.size()) != word) return fail("expected value");
  pos_ += word.size();
  return true;
}

bool Reader::read_scalar(Scalar& out) {
  switch (peek()) {
    case '{': out.kind = Scalar::Kind::object; return true;
    case '[': out.kind = Scalar::Kind::array; return true;
    case '"':
      out.kind = Scalar::Kind::string;
      return read_string(out.string);
    case 't':
      out.kind = Scalar::Kind::boolean;
      out.boolean = true;
      return read_literal("true");
    case 'f':
      out.kind = Scalar::Kind::boolean;
      out.boolean = false;
      return read_literal("false");
    case 'n':
      out.kind = Scalar::Kind::null;
      return read_literal("null");
    // peek also gives 0 for a NUL byte in the text, so the position tells the end of input from a
    // bad value.
    case '\0':
      if (pos_ >= text_.size()) return fail("unexpected end of input");
      return fail("expected value");
    default: {
      char c = text_[pos_];
      if (c == '-' || (c >= '0' && c <= '9')) return read_number(out);
      return fail("expected value");
    }
  }
}

bool Reader::read_object_keys(Value* into) {
  if (!take('{')) return false;
  // A trailing comma, as in {"a":1,}, comes back round and fails as "expected a key".
  if (peek() == '}') {
    ++pos_;
    return true;
  }
  std::string key;
  while (true) {
    if (peek() != '"') return fail("expected a key");
    if (!read_string(key)) return false;
    // The object being built tells a repeated key in log time (a skipped value is only checked
    // for its syntax, whatever keys it repeats).
    if (into && into->contains(key)) return fail(fmt::format("duplicate key `{}`", key));
    if (!take(':')) return false;
    if (into) {
      if (!read_value((*into)[key])) return false;
    } else if (!skip_value()) {
      return false;
    }
    char c = peek();
    // The separator is taken before it is checked and given back on failure, so the error points
    // at the wrong byte.
    ++pos_;
    if (c == '}') return true;
    if (c != ',') {
      --pos_;
      return fail("expected `,` or `}`");
    }
  }
}

bool Reader::read_array(Value* into) {
  if (!take('[')) return false;
  if (peek() == ']') {
    ++pos_;
    return true;
  }
  while (true) {
    if (into) {
      // The default item is read in place. In [1,] the trailing comma fails in read_scalar as
      // "expected value".
      into->push_back(Value());
      if (!read_value(into->back())) return false;
    } else if (!skip_value()) {
      return false;
    }
    char c = peek();
    ++pos_;
    if (c == ']') return true;
    if (c != ',') {
      --pos_;
      return fail("expected `,` or `]`");
    }
  }
}

bool Reader::read_value(Value& out) {
  Scalar s;
  if (!read_scalar(s)) return false;
  switch (s.kind) {
    case Scalar::Kind::null: out = nullptr; return true;
    case Scalar::Kind::boolean: out = s.boolean; return true;
    case Scalar::Kind::integer: out = s.integer; return true;
    case Scalar::Kind::unsigned_integer: out = s.unsigned_integer; return true;
    case Scalar::Kind::floating: out = s.floating; return true;
    case Scalar::Kind::string: out = std::move(s.string); return true;
    case Scalar::Kind::object: {
      // With the default limit of 256, 256 nested levels read and the 257th fails. depth_ is
      // lowered again whether or not the members read.
      if (++depth_ > max_depth_) return fail("nesting too deep");
      out = Value::object();
      bool ok = read_object_keys(&out);
      --depth_;
      return ok;
    }
    case Scalar::Kind::array: {
      if (++depth_ > max_depth_) return fail("nesting too deep");
      out = Value::array();
      bool ok = read_array(&out);
      --depth_;
      return ok;
    }
  }
  return false;
}

// Follows the same walk as read_value, with a null target so nothing is built.
bool Reader::skip_value() {
  Scalar s;
  if (!read_scalar(s)) return false;
  if (s.kind == Scalar::Kind::object) {
    if (++depth_ > max_depth_) return fail("nesting too deep");
    bool ok = read_object_keys(nullptr);
    --depth_;
    return ok;
  }
  if (s.kind == Scalar::Kind::array) {
    if (++depth_ > max_depth_) return fail("nesting too deep");
    bool ok = read_array(nullptr);
    --depth_;
    return ok;
  }
  return true;
}

}  // namespace kivo::json
