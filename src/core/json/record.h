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

// A field that takes its default when the key is missing.
template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return {key, member, FieldRule::optional};
}
// A field whose key must be present.
template <class R, class T>
constexpr Field<R, T> required(std::string_view key, T R::*member) {
  return {key, member, FieldRule::required};
}
// A field that is read but never written.
template <class R, class T>
constexpr Field<R, T> read_only(std::string_view key, T R::*member) {
  return {key, member, FieldRule::read_only};
}

// What a JSON value is, in the words of the reader's errors.
std::string describe(const Value& v);

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static std::optional<std::string> read(const Value& v, std::string& out) {
    if (!v.is_string()) return fmt::format("invalid type: {}, expected {}", describe(v), expected);
    out = v.get<std::string>();
    return std::nullopt;
  }
  static void write(std::string& out, const std::string& v) { append_string(out, v); }
  static Value value(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static std::optional<std::string> read(const Value& v, bool& out) {
    if (!v.is_boolean()) return fmt::format("invalid type: {}, expected {}", describe(v), expected);
    out = v.get<bool>();
    return std::nullopt;
  }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static Value value(bool v) { return v; }
};

template <>
struct Codec<double> {
  static constexpr std::string_view expected = "f64";
  static std::optional<std::string> read(const Value& v, double& out) {
    if (!v.is_number()) return fmt::format("invalid type: {}, expected {}", describe(v), expected);
    out = v.get<double>();
    if (!std::isfinite(out)) return std::string("invalid value: number out of range, expected f64");
    return std::nullopt;
  }
  static void write(std::string& out, double v) { out += format_double(v); }
  static Value value(double v) { return std::isfinite(v) ? Value(v) : Value(0.0); }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Codec<T> {
  static constexpr std::string_view expected = std::is_signed_v<T>
      ? (sizeof(T) == 8 ? "i64" : sizeof(T) == 4 ? "i32" : sizeof(T) == 2 ? "i16" : "i8")
      : (sizeof(T) == 8 ? "u64" : sizeof(T) == 4 ? "u32" : sizeof(T) == 2 ? "u16" : "u8");
  static std::optional<std::string> read(const Value& v, T& out) {
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fmt::format("invalid value: integer `{}`, expected {}", n, expected);
      out = static_cast<T>(n);
      return std::nullopt;
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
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
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
  }
  static void write(std::string& out, T v) { out += std::to_string(v); }
  static Value value(T v) { return v; }
};

template <class E>
  requires std::is_enum_v<E>
struct Codec<E> {
  static constexpr std::string_view expected = "a variant";
  static std::optional<std::string> unknown(std::string_view text) {
    std::string all;
    for (auto n : EnumInfo<E>::names) all += fmt::format("{}`{}`", all.empty() ? "" : ", ", n);
    return fmt::format("unknown variant `{}`, expected one of {}", text, all);
  }
  static std::optional<std::string> from_text(std::string_view text, E& out) {
    for (std::size_t i = 0; i < EnumInfo<E>::names.size(); ++i)
      if (EnumInfo<E>::names[i] == text) {
        out = static_cast<E>(i);
        return std::nullopt;
      }
    return unknown(text);
  }
  static std::optional<std::string> read(const Value& v, E& out) {
    if (v.is_string()) return from_text(v.get_ref<const std::string&>(), out);
    // The tagged form {"done": null} names a variant too.
    if (v.is_object() && v.size() == 1) {
      if (!v.begin().value().is_null())
        return fmt::format("invalid type: {}, expected unit variant", describe(v.begin().value()));
      return from_text(v.begin().key(), out);
    }
    return fmt::format("invalid type: {}, expected {}", describe(v), "a variant name");
  }
  static std::string_view text(E v) { return EnumInfo<E>::names[static_cast<std::size_t>(v)]; }
  static void write(std::string& out, E v) { append_string(out, text(v)); }
  static Value value(E v) { return std::string(text(v)); }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expected = Codec<T>::expected;
  static std::optional<std::string> read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    T inner{};
    if (auto err = Codec<T>::read(v, inner)) return err;
    out = std::move(inner);
    return std::nullopt;
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) Codec<T>::write(out, *v);
    else out += "null";
  }
  static Value value(const std::optional<T>& v) { return v ? Codec<T>::value(*v) : Value(nullptr); }
};

namespace detail {

template <class R>
std::string record_error(std::string_view key, const std::string& why) {
  return fmt::format("{} (key `{}` of struct {})", why, key, RecordInfo<R>::name);
}

template <class R, class F>
void for_each_field(F&& f) {
  std::apply([&](const auto&... fld) { (f(fld), ...); }, RecordInfo<R>::fields);
}

}  // namespace detail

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
      using T = std::remove_cvref_t<decltype(out.*(fld.member))>;
      if (auto e = Codec<T>::read(v[i], out.*(fld.member))) err = detail::record_error<R>(fld.key, *e);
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
    using T = std::remove_cvref_t<decltype(out.*(fld.member))>;
    auto it = v.find(std::string(fld.key));
    if (it == v.end()) {
      if (fld.rule == FieldRule::required && !missing)
        missing = fmt::format("missing field `{}` in struct {}", fld.key, Info::name);
      return;
    }
    if (err && fld.key > err_key) return;
    if (auto e = Codec<T>::read(*it, out.*(fld.member))) {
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
  bool first = true;
  detail::for_each_field<R>([&](const auto& fld) {
    if (fld.rule == FieldRule::read_only) return;
    if (!first) out += ',';
    first = false;
    append_string(out, fld.key);
    out += ':';
    using T = std::remove_cvref_t<decltype(r.*(fld.member))>;
    Codec<T>::write(out, r.*(fld.member));
  });
  out += '}';
}

template <class R>
std::string write_record(const R& r) {
  std::string out;
  append_record(out, r);
  return out;
}

// The record as indented JSON text: one member a line, two spaces in, no final line break.
template <class R>
std::string write_record_pretty(const R& r) {
  std::string out = "{";
  bool first = true;
  detail::for_each_field<R>([&](const auto& fld) {
    if (fld.rule == FieldRule::read_only) return;
    out += first ? "\n  " : ",\n  ";
    first = false;
    append_string(out, fld.key);
    out += ": ";
    using T = std::remove_cvref_t<decltype(r.*(fld.member))>;
    Codec<T>::write(out, r.*(fld.member));
  });
  out += first ? "}" : "\n}";
  return out;
}

namespace detail {

template <class R>
using FieldWriter = void (*)(std::string&, const R&);

template <class R, std::size_t... I>
auto writers_in_key_order(std::index_sequence<I...>) {
  std::vector<std::pair<std::string_view, FieldWriter<R>>> all{
      {std::get<I>(RecordInfo<R>::fields).key, [](std::string& out, const R& r) {
         constexpr auto& fld = std::get<I>(RecordInfo<R>::fields);
         using T = std::remove_cvref_t<decltype(r.*(fld.member))>;
         Codec<T>::write(out, r.*(fld.member));
       }}...};
  std::vector<bool> written{(std::get<I>(RecordInfo<R>::fields).rule != FieldRule::read_only)...};
  std::vector<std::pair<std::string_view, FieldWriter<R>>> kept;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (written[i]) kept.push_back(all[i]);
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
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
  for (const auto& [key, write] : writers) {
    if (!first) out += ',';
    first = false;
    append_string(out, key);
    out += ':';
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
