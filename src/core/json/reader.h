#pragma once
// A strict JSON reader over text: no byte-order mark, no invalid UTF-8, no key twice in one
// object, nothing but white space after the value. It reads straight into records (see
// record.h) or into a Value, without building anything it does not keep. Any thread; one
// Reader per text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace kivo::json {

// One scalar as read: what record fields are read from.
struct Scalar {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string string;
};

// What a value is, in the words of the reader's errors ("string \"x\"", "integer `5`", ...).
std::string describe(const Scalar& s);

// How deep arrays and objects may nest unless a reader is given its own limit.
inline constexpr int kDefaultMaxDepth = 256;

class Reader {
 public:
  // `max_depth`: arrays and objects nested deeper than this fail the reading.
  explicit Reader(std::string_view text, int max_depth = kDefaultMaxDepth) : text_(text), max_depth_(max_depth) {}

  // The next structural character after white space, without taking it; 0 at the end.
  char peek() {
    skip_space();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  // Takes `c` (after white space) or fails.
  bool take(char c) {
    if (peek() != c) return fail_to_take(c);
    ++pos_;
    return true;
  }
  // Reads a string (the opening quote is next) into `out`.
  bool read_string(std::string& out);
  // As read_string, but a string without escapes or UTF-8 is given as it stands in the text and
  // only others are decoded into `scratch` (keys: nearly always plain and never kept).
  bool read_string_view(std::string_view& out, std::string& scratch);
  // Reads a scalar; for an array or object only its kind is set and nothing is taken.
  bool read_scalar(Scalar& out);
  // Reads any value into a Value.
  bool read_value(Value& out);
  // Reads any value and drops it: its syntax is checked, repeated keys inside it are not.
  bool skip_value();
  // After the top-level value: only white space may follow.
  bool finish();

  // Fails with `message` (the position is added); always returns false.
  bool fail(std::string message);
  // The first failure, with its line and column.
  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }

 private:
  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool fail_to_take(char c);
  bool read_number(Scalar& out);
  bool read_literal(std::string_view word);
  // The members of an object or the items of an array, kept in `into` or dropped when null.
  bool read_object_keys(Value* into);
  bool read_array(Value* into);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  int max_depth_;
  std::string error_;
};

}  // namespace kivo::json
