/*
 * Turns a parsed Value into the reader's Scalar, so the same Codec read functions serve both
 * streamed text and values. It also describes a Value in the reader's error words.
 */
#include "json/record.h"

namespace kivo::json {

Scalar to_scalar(const Value& v) {
  Scalar s;
  switch (v.type()) {
    case Value::value_t::boolean:
      s.kind = Scalar::Kind::boolean;
      s.boolean = v.get<bool>();
      break;
    case Value::value_t::number_integer:
      s.kind = Scalar::Kind::integer;
      s.integer = v.get<std::int64_t>();
      break;
    case Value::value_t::number_unsigned:
      s.kind = Scalar::Kind::unsigned_integer;
      s.unsigned_integer = v.get<std::uint64_t>();
      break;
    case Value::value_t::number_float:
      s.kind = Scalar::Kind::floating;
      s.floating = v.get<double>();
      break;
    case Value::value_t::string:
      s.kind = Scalar::Kind::string;
      s.string = v.get<std::string>();
      break;
    case Value::value_t::array: s.kind = Scalar::Kind::array; break;
    case Value::value_t::object: s.kind = Scalar::Kind::object; break;
    // Any type not listed above, null included, maps to the null kind.
    default: s.kind = Scalar::Kind::null; break;
  }
  return s;
}

std::string describe(const Value& v) {
  // Quotes the string from a reference, without the copy that to_scalar makes.
  if (v.is_string()) {
    std::string quoted;
    append_string(quoted, v.get_ref<const std::string&>());
    return "string " + quoted;
  }
  return describe(to_scalar(v));
}

}  // namespace kivo::json
