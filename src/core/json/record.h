#pragma once
// Strict records: a record type lists its fields once, in declaration order, and gets from that
// list its JSON reader, its written text (declaration order) and its free-form value (keys in
// byte order). Any thread.
//
// A record R provides a specialisation of RecordInfo<R>:
//   static constexpr std::string_view name = "Job";       // errors say "struct Job"
//   static constexpr std::size_t min_array = 0;           // values an array form must hold
//   static constexpr auto fields = std::tuple{field("id", &Job::id), ...};
//   static R defaults();                                   // supplies every key left out
// Field types: std::string, bool, double, the fixed-width integers, enums with EnumInfo, and
// std::optional of those (null and a missing key both mean nothing).
#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/value.h"
#include "json/write.h"

namespace kivo::json {

template <class R>
struct RecordInfo;

// An enum written as one of its texts: specialise with `static constexpr std::array names`.
template <class E>
struct EnumInfo;

enum class FieldRule { optional, required, read_only };

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  FieldRule rule = FieldRule::optional;
};

// Keys are written as they stand, never escaped, so a key must need no escaping. Field tables
// are constant, so a key that breaks this stops the build.
constexpr std::string_view plain_key(std::string_view key) {
  for (char c : key)
    if (c < 0x20 || c == '"' || c == '\\' || c == 0x7f) throw "a record key must need no escaping";
  return key;
}

// A field that takes its default when the key is missing.
template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return {plain_key(key), member, FieldRule::optional};
}
// A field whose key must be present.
template <class R, class T>
constexpr Field<R, T> required(std::string_view key, T R::*member) {
  return {plain_key(key), member, FieldRule::required};
}
// A field that is read but never written.
template <class R, class T>
constexpr Field<R, T> read_only(std::string_view key, T R::*member) {
  return {plain_key(key), member, FieldRule::read_only};
}

// What a JSON value is, in the words of the reader's errors.
std::string describe(const Value& v);
// The value as a scalar (arrays and objects only by kind); strings are copied.
Scalar to_scalar(const Value& v);

// Each field type reads from a Scalar (strings are moved out) and writes itself.
template <class T>
struct Codec;

inline std::string type_error(const Scalar& s, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(s), expected);
}

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static std::optional<std::string> read(Scalar& s, std::string& out) {
    if (s.kind != Scalar::Kind::string) return type_error(s, expected);
    out = std::move(s.string);
    return std::nullopt;
  }
  static void write(std::string& out, const std::string& v) { append_string(out, v); }
  static Value value(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static std::optional<std::string> read(Scalar& s, bool& out) {
    if (s.kind != Scalar::Kind::boolean) return type_error(s, expected);
    out = s.boolean;
    return std::nullopt;
  }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static Value value(bool v) { return v; }
};

template <>
struct Codec<double> {
  static constexpr std::string_view expected = "f64";
  static std::optional<std::string> read(Scalar& s, double& out) {
    switch (s.kind) {
      case Scalar::Kind::integer: out = static_cast<double>(s.integer); return std::nullopt;
      case Scalar::Kind::unsigned_integer: out = static_cast<double>(s.unsigned_integer); return std::nullopt;
      case Scalar::Kind::floating:
        if (!std::isfinite(s.floating)) return std::string("invalid value: number out of range, expected f64");
        out = s.floating;
        return std::nullopt;
      default: return type_error(s, expected);
    }
  }
  static void write(std::string& out, double v) { append_double(out, v); }
  static Value value(double v) { return std::isfinite(v) ? Value(v) : Value(0.0); }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Codec<T> {
  static constexpr std::string_view expected = std::is_signed_v<T>
      ? (sizeof(T) == 8 ? "i64" : sizeof(T) == 4 ? "i32" : sizeof(T) == 2 ? "i16" : "i8")
      : (sizeof(T) == 8 ? "u64" : sizeof(T) == 4 ? "u32" : sizeof(T) == 2 ? "u16" : "u8");
  static std::optional<std::string> read(Scalar& s, T& out) {
    if (s.kind == Scalar::Kind::unsigned_integer) {
      if (s.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fmt::format("invalid value: integer `{}`, expected {}", s.unsigned_integer, expected);
      out = static_cast<T>(s.unsigned_integer);
      return std::nullopt;
    }
    if (s.kind == Scalar::Kind::integer) {
      const std::int64_t n = s.integer;
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0) return fmt::format("invalid value: integer `{}`, expected {}", n, expected);
      } else {
        if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            n > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return fmt::format("invalid value: integer `{}`, expected {}", n, expected);
      }
      out = static_cast<T>(n);
      return std::nullopt;
    }
    return type_error(s, expected);
  }
  static void write(std::string& out, T v) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  }
  static Value value(T v) { return v; }
};

template <class E>
  requires std::is_enum_v<E>
struct Codec<E> {
  static constexpr std::string_view expected = "a variant name";
  static std::optional<std::string> from_text(std::string_view text, E& out) {
    for (std::size_t i = 0; i < EnumInfo<E>::names.size(); ++i)
      if (EnumInfo<E>::names[i] == text) {
        out = static_cast<E>(i);
        return std::nullopt;
      }
    std::string all;
    for (auto n : EnumInfo<E>::names) all += fmt::format("{}`{}`", all.empty() ? "" : ", ", n);
    return fmt::format("unknown variant `{}`, expected one of {}", text, all);
  }
  static std::optional<std::string> read(Scalar& s, E& out) {
    if (s.kind != Scalar::Kind::string) return type_error(s, expected);
    return from_text(s.string, out);
  }
  // The tagged form {"done": null} names a variant too.
  static std::optional<std::string> read_object(const Value& v, E& out) {
    if (v.size() != 1) return fmt::format("invalid type: map, expected {}", expected);
    if (!v.begin().value().is_null())
      return fmt::format("invalid type: {}, expected unit variant", describe(v.begin().value()));
    return from_text(v.begin().key(), out);
  }
  static std::string_view text(E v) { return EnumInfo<E>::names[static_cast<std::size_t>(v)]; }
  static void write(std::string& out, E v) { append_string(out, text(v)); }
  static Value value(E v) { return std::string(text(v)); }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expected = Codec<T>::expected;
  static std::optional<std::string> read(Scalar& s, std::optional<T>& out) {
    if (s.kind == Scalar::Kind::null) {
      out.reset();
      return std::nullopt;
    }
    T inner{};
    if (auto err = Codec<T>::read(s, inner)) return err;
    out = std::move(inner);
    return std::nullopt;
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) Codec<T>::write(out, *v);
    else out += "null";
  }
  static Value value(const std::optional<T>& v) { return v ? Codec<T>::value(*v) : Value(nullptr); }
};

// A record type: one with a RecordInfo field table.
template <class T>
concept IsRecord = requires { RecordInfo<T>::fields; };

template <class R>
std::expected<R, std::string> read_record(Reader& in);
template <class R>
std::expected<R, std::string> read_record(const Value& v);
template <class R>
void append_record(std::string& out, const R& r);
template <class R>
Value record_value(const R& r);
template <class T>
std::optional<std::string> read_from(Reader& in, T& out);
template <class T>
std::optional<std::string> read_field(const Value& v, T& out);

// A list of values: a JSON array whose items are read as T; one bad item fails the list.
template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  static std::optional<std::string> read(Scalar& s, std::vector<T>&) { return type_error(s, expected); }
  static std::optional<std::string> read_value(const Value& v, std::vector<T>& out) {
    if (!v.is_array()) return fmt::format("invalid type: {}, expected {}", describe(v), expected);
    out.clear();
    for (std::size_t i = 0; i < v.size(); ++i) {
      T item{};
      if (auto e = read_field(v[i], item)) return fmt::format("{} (item {})", *e, i);
      out.push_back(std::move(item));
    }
    return std::nullopt;
  }
  static std::optional<std::string> read_stream(Reader& in, std::vector<T>& out) {
    if (in.peek() != '[') {
      Scalar s;
      if (!in.read_scalar(s)) return std::string();
      return type_error(s, expected);
    }
    in.take('[');
    out.clear();
    if (in.peek() == ']') {
      in.take(']');
      return std::nullopt;
    }
    for (std::size_t i = 0;; ++i) {
      T item{};
      if (auto e = read_from(in, item)) return e->empty() ? e : fmt::format("{} (item {})", *e, i);
      out.push_back(std::move(item));
      if (in.peek() == ']') {
        in.take(']');
        return std::nullopt;
      }
      if (!in.take(',')) return std::string();
    }
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Codec<T>::write(out, v[i]);
    }
    out += ']';
  }
  // One item a line, `depth` levels of two spaces in; "[]" when empty.
  static void write_pretty(std::string& out, const std::vector<T>& v, int depth) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    const std::string inner(static_cast<std::size_t>(2 * (depth + 1)), ' ');
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      out += i ? ",\n" : "\n";
      out += inner;
      Codec<T>::write(out, v[i]);
    }
    out += '\n';
    out.append(static_cast<std::size_t>(2 * depth), ' ');
    out += ']';
  }
  static Value value(const std::vector<T>& v) {
    Value a = Value::array();
    for (const auto& item : v) a.push_back(Codec<T>::value(item));
    return a;
  }
};

// A record nested in another: read with the record's own rules (object or array form).
template <IsRecord R>
struct Codec<R> {
  static constexpr std::string_view expected = RecordInfo<R>::name;
  static std::optional<std::string> read(Scalar& s, R&) {
    return fmt::format("invalid type: {}, expected struct {}", describe(s), expected);
  }
  static std::optional<std::string> read_value(const Value& v, R& out) {
    auto r = read_record<R>(v);
    if (!r) return r.error();
    out = std::move(*r);
    return std::nullopt;
  }
  static std::optional<std::string> read_stream(Reader& in, R& out) {
    auto r = read_record<R>(in);
    if (!r) return in.failed() ? std::string() : r.error();
    out = std::move(*r);
    return std::nullopt;
  }
  static void write(std::string& out, const R& r) { append_record(out, r); }
  static Value value(const R& r) { return record_value(r); }
};

// Reads a field from a Value (a command argument already parsed, or a nested field value).
template <class T>
std::optional<std::string> read_field(const Value& v, T& out) {
  if constexpr (requires { Codec<T>::read_value(v, out); }) {
    return Codec<T>::read_value(v, out);
  } else {
    if constexpr (std::is_enum_v<T>) {
      if (v.is_object()) return Codec<T>::read_object(v, out);
    }
    Scalar s = to_scalar(v);
    return Codec<T>::read(s, out);
  }
}

// Reads one value of type T from the reader. An empty error means the reader itself failed.
template <class T>
std::optional<std::string> read_from(Reader& in, T& out) {
  if constexpr (requires { Codec<T>::read_stream(in, out); }) {
    return Codec<T>::read_stream(in, out);
  } else {
    if constexpr (std::same_as<T, std::string>) {
      // Strings, most of any record, go straight into their field.
      if (in.peek() == '"') return in.read_string(out) ? std::nullopt : std::optional<std::string>(std::string());
    }
    Scalar s;
    if (!in.read_scalar(s)) return std::string();
    if (s.kind == Scalar::Kind::object || s.kind == Scalar::Kind::array) {
      Value nested;
      if (!in.read_value(nested)) return std::string();
      return read_field(nested, out);
    }
    return Codec<T>::read(s, out);
  }
}

namespace detail {

template <class R>
std::string record_error(std::string_view key, const std::string& why) {
  return fmt::format("{} (key `{}` of struct {})", why, key, RecordInfo<R>::name);
}

template <class R, class F>
void for_each_field(F&& f) {
  std::apply([&](const auto&... fld) { (f(fld), ...); }, RecordInfo<R>::fields);
}

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordInfo<R>::fields)>>;

// What is written before field I's value, built once at compile time: `,"key":`. The record's
// first written field leaves out the comma.
template <class R, std::size_t I>
struct KeyPrefix {
  static constexpr std::string_view key = std::get<I>(RecordInfo<R>::fields).key;
  static constexpr auto chars = [] {
    std::array<char, key.size() + 4> a{};
    a[0] = ',';
    a[1] = '"';
    std::copy(key.begin(), key.end(), a.begin() + 2);
    a[key.size() + 2] = '"';
    a[key.size() + 3] = ':';
    return a;
  }();
  static constexpr std::string_view with_comma{chars.data(), chars.size()};
};

template <class R, std::size_t I>
void append_field(std::string& out, const R& r, bool& first) {
  constexpr auto& fld = std::get<I>(RecordInfo<R>::fields);
  if constexpr (fld.rule != FieldRule::read_only) {
    out += KeyPrefix<R, I>::with_comma.substr(first ? 1 : 0);
    first = false;
    using T = std::remove_cvref_t<decltype(r.*(fld.member))>;
    Codec<T>::write(out, r.*(fld.member));
  }
}

template <class R, std::size_t... I>
void append_fields(std::string& out, const R& r, std::index_sequence<I...>) {
  bool first = true;
  (append_field<R, I>(out, r, first), ...);
}

// Reads field number `index` of `r` from the reader's next value.
template <class R>
using FieldReader = std::optional<std::string> (*)(Reader&, R&);

template <class R, std::size_t I>
std::optional<std::string> read_field_from(Reader& in, R& r) {
  constexpr auto& fld = std::get<I>(RecordInfo<R>::fields);
  return read_from(in, r.*(fld.member));
}

template <class R>
struct FieldTable {
  std::vector<std::pair<std::string_view, std::size_t>> by_key;  // sorted by key
  std::vector<FieldReader<R>> readers;                            // by declaration index
  std::vector<std::string_view> keys;                             // by declaration index
  std::vector<bool> required;

  // The declaration index of `key`, or the field count for a key the record does not know.
  // `guess` is tried first: in a file this program wrote, the key after the last one read.
  std::size_t index_of(std::string_view key, std::size_t guess) const {
    if (guess < keys.size() && keys[guess] == key) return guess;
    auto it = std::lower_bound(by_key.begin(), by_key.end(), key,
                               [](const auto& e, std::string_view k) { return e.first < k; });
    return it != by_key.end() && it->first == key ? it->second : keys.size();
  }
};

template <class R, std::size_t... I>
FieldTable<R> make_field_table(std::index_sequence<I...>) {
  FieldTable<R> t;
  t.readers = {&read_field_from<R, I>...};
  t.keys = {std::get<I>(RecordInfo<R>::fields).key...};
  t.required = {(std::get<I>(RecordInfo<R>::fields).rule == FieldRule::required)...};
  for (std::size_t i = 0; i < t.keys.size(); ++i) t.by_key.emplace_back(t.keys[i], i);
  std::sort(t.by_key.begin(), t.by_key.end());
  return t;
}

template <class R>
const FieldTable<R>& field_table() {
  static const FieldTable<R> t = make_field_table<R>(std::make_index_sequence<field_count<R>>{});
  return t;
}

}  // namespace detail

// Reads one record from the reader into `out`, which holds the record's defaults: an object
// (unknown keys skipped with whatever value they hold, a field's key twice refused, missing keys
// keep their default unless required) or an array of values in declaration order. Gives the error
// when the reading fails.
template <class R>
std::optional<std::string> read_record_into(Reader& in, R& out) {
  using Info = RecordInfo<R>;
  const auto& table = detail::field_table<R>();
  constexpr std::size_t count = detail::field_count<R>;
  auto failed = [&](std::size_t index, std::optional<std::string> why) -> std::string {
    if (in.failed() || !why || why->empty()) return in.failed() ? in.error() : std::string("invalid record");
    in.fail(detail::record_error<R>(table.keys[index], *why));
    return in.error();
  };
  const char first = in.peek();
  if (first == '[') {
    in.take('[');
    std::size_t n = 0;
    if (in.peek() == ']') {
      in.take(']');
    } else {
      while (true) {
        if (n >= count) {
          in.fail(fmt::format("invalid length {}, expected fewer elements in array", n + 1));
          return in.error();
        }
        if (auto e = table.readers[n](in, out)) return failed(n, e);
        ++n;
        if (in.peek() == ']') {
          in.take(']');
          break;
        }
        if (!in.take(',')) return in.error();
      }
    }
    if (n < Info::min_array) {
      in.fail(fmt::format("invalid length {}, expected struct {} with {} elements", n, Info::name, count));
      return in.error();
    }
    return std::nullopt;
  }
  if (first != '{') {
    Scalar s;
    if (!in.read_scalar(s)) return in.error();
    in.fail(fmt::format("invalid type: {}, expected struct {}", describe(s), Info::name));
    return in.error();
  }
  in.take('{');
  std::array<bool, count> seen{};
  std::string_view key;
  std::string key_scratch;  // a key with escapes, decoded
  std::size_t next = 0;     // the field written after the last one read
  if (in.peek() == '}') {
    in.take('}');
  } else {
    while (true) {
      if (in.peek() != '"') {
        in.fail("expected a key");
        return in.error();
      }
      if (!in.read_string_view(key, key_scratch)) return in.error();
      if (!in.take(':')) return in.error();
      if (const std::size_t index = table.index_of(key, next); index < count) {
        next = index + 1;
        if (seen[index]) {
          in.fail(fmt::format("duplicate key `{}`", key));
          return in.error();
        }
        seen[index] = true;
        if (auto e = table.readers[index](in, out)) return failed(index, e);
      } else if (!in.skip_value()) {  // a key the record does not know, even twice, is skipped
        return in.error();
      }
      if (in.peek() == '}') {
        in.take('}');
        break;
      }
      if (!in.take(',')) return in.error();
    }
  }
  for (std::size_t i = 0; i < count; ++i)
    if (table.required[i] && !seen[i]) return fmt::format("missing field `{}` in struct {}", table.keys[i], Info::name);
  return std::nullopt;
}

// As read_record_into, from the record's defaults.
template <class R>
std::expected<R, std::string> read_record(Reader& in) {
  R out = RecordInfo<R>::defaults();
  if (auto e = read_record_into(in, out)) return std::unexpected(std::move(*e));
  return out;
}

// Reads a whole text that holds one record.
template <class R>
std::expected<R, std::string> read_record_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte-order mark before the JSON value"));
  Reader in(text);
  auto r = read_record<R>(in);
  if (r && !in.finish()) return std::unexpected(in.error());
  return r;
}

// Reads a whole text that holds an array of records; one bad record fails the whole list.
// `expected_count` (a guess from the text's size) saves the list's regrowth.
template <class R>
std::expected<std::vector<R>, std::string> read_record_list_text(std::string_view text,
                                                                  std::size_t expected_count = 0) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte-order mark before the JSON value"));
  Reader in(text);
  std::vector<R> list;
  list.reserve(expected_count);
  if (in.peek() != '[') {
    Scalar s;
    if (!in.read_scalar(s)) return std::unexpected(in.error());
    in.fail(fmt::format("invalid type: {}, expected a sequence", describe(s)));
    return std::unexpected(in.error());
  }
  in.take('[');
  if (in.peek() == ']') {
    in.take(']');
  } else {
    while (true) {
      // Read in place rather than moved in twice (out of the reading, into the list).
      if (auto e = read_record_into(in, list.emplace_back(RecordInfo<R>::defaults()))) return std::unexpected(std::move(*e));
      if (in.peek() == ']') {
        in.take(']');
        break;
      }
      if (!in.take(',')) return std::unexpected(in.error());
    }
  }
  if (!in.finish()) return std::unexpected(in.error());
  return list;
}

// Reads a record from an object (keys compared exactly; unknown keys skipped; missing keys take
// their default unless required) or from an array of values in declaration order.
template <class R>
std::expected<R, std::string> read_record(const Value& v) {
  using Info = RecordInfo<R>;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Info::fields)>>;
  R out = Info::defaults();
  std::optional<std::string> err;
  if (v.is_array()) {
    const std::size_t n = v.size();
    if (n < Info::min_array || n > count) {
      if (Info::min_array > 0)
        return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", n, Info::name, count));
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", n));
    }
    std::size_t i = 0;
    detail::for_each_field<R>([&](const auto& fld) {
      if (err || i >= n) return;
      if (auto e = read_field(v[i], out.*(fld.member))) err = detail::record_error<R>(fld.key, *e);
      ++i;
    });
    if (err) return std::unexpected(*err);
    return out;
  }
  if (!v.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct {}", describe(v), Info::name));
  // Values are checked in the object's key order (byte order), so the first bad key is reported;
  // missing required keys are reported after that, in declaration order.
  std::string_view err_key;
  std::optional<std::string> missing;
  detail::for_each_field<R>([&](const auto& fld) {
    auto it = v.find(fld.key);
    if (it == v.end()) {
      if (fld.rule == FieldRule::required && !missing)
        missing = fmt::format("missing field `{}` in struct {}", fld.key, Info::name);
      return;
    }
    if (err && fld.key > err_key) return;
    if (auto e = read_field(*it, out.*(fld.member))) {
      err = detail::record_error<R>(fld.key, *e);
      err_key = fld.key;
    }
  });
  if (err) return std::unexpected(*err);
  if (missing) return std::unexpected(*missing);
  return out;
}

// The record as compact JSON text, keys in declaration order (read-only fields left out).
template <class R>
void append_record(std::string& out, const R& r) {
  out += '{';
  detail::append_fields(out, r, std::make_index_sequence<detail::field_count<R>>{});
  out += '}';
}

template <class R>
std::string write_record(const R& r) {
  std::string out;
  append_record(out, r);
  return out;
}

// Appends the record as indented JSON text, `depth` levels of two spaces in: one member (and
// one list item) a line, no line break after the closing brace.
template <class R>
void append_record_pretty(std::string& out, const R& r, int depth = 0) {
  const std::string inner(static_cast<std::size_t>(2 * (depth + 1)), ' ');
  out += '{';
  bool first = true;
  detail::for_each_field<R>([&](const auto& fld) {
    if (fld.rule == FieldRule::read_only) return;
    out += first ? "\n" : ",\n";
    out += inner;
    out += '"';
    first = false;
    out += fld.key;
    out += "\": ";
    using T = std::remove_cvref_t<decltype(r.*(fld.member))>;
    if constexpr (requires { Codec<T>::write_pretty(out, r.*(fld.member), depth + 1); })
      Codec<T>::write_pretty(out, r.*(fld.member), depth + 1);
    else
      Codec<T>::write(out, r.*(fld.member));
  });
  if (!first) {
    out += '\n';
    out.append(static_cast<std::size_t>(2 * depth), ' ');
  }
  out += '}';
}

// The record as indented JSON text: one member a line, two spaces in, no final line break.
template <class R>
std::string write_record_pretty(const R& r) {
  std::string out;
  append_record_pretty(out, r);
  return out;
}

// A list of records as an indented JSON array ("[]" when empty), no final line break.
template <class R>
std::string write_record_list_pretty(const std::vector<R>& list) {
  if (list.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    out += i ? ",\n  " : "\n  ";
    append_record_pretty(out, list[i], 1);
  }
  out += "\n]";
  return out;
}

namespace detail {

template <class R>
using FieldWriter = void (*)(std::string&, const R&);

// Each written field's `,"key":` and value writer, in byte order of the keys.
template <class R, std::size_t... I>
auto writers_in_key_order(std::index_sequence<I...>) {
  std::vector<std::pair<std::string_view, FieldWriter<R>>> all{
      {KeyPrefix<R, I>::with_comma, [](std::string& out, const R& r) {
         constexpr auto& fld = std::get<I>(RecordInfo<R>::fields);
         using T = std::remove_cvref_t<decltype(r.*(fld.member))>;
         Codec<T>::write(out, r.*(fld.member));
       }}...};
  std::vector<bool> written{(std::get<I>(RecordInfo<R>::fields).rule != FieldRule::read_only)...};
  std::vector<std::pair<std::string_view, FieldWriter<R>>> kept;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (written[i]) kept.push_back(all[i]);
  auto key = [](std::string_view prefix) { return prefix.substr(2, prefix.size() - 4); };
  std::sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) { return key(a.first) < key(b.first); });
  return kept;
}

}  // namespace detail

// The record as compact JSON text with its keys in byte order, as a free-form value would be
// written, without building one.
template <class R>
void append_record_sorted(std::string& out, const R& r) {
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordInfo<R>::fields)>>;
  static const auto writers = detail::writers_in_key_order<R>(std::make_index_sequence<count>{});
  out += '{';
  bool first = true;
  for (const auto& [prefix, write] : writers) {
    out += prefix.substr(first ? 1 : 0);
    first = false;
    write(out, r);
  }
  out += '}';
}

// The record as a free-form value (keys in byte order), for results built as values.
template <class R>
Value record_value(const R& r) {
  Value o = Value::object();
  detail::for_each_field<R>([&](const auto& fld) {
    if (fld.rule == FieldRule::read_only) return;
    using T = std::remove_cvref_t<decltype(r.*(fld.member))>;
    o[std::string(fld.key)] = Codec<T>::value(r.*(fld.member));
  });
  return o;
}

}  // namespace kivo::json
