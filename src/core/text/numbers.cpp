/*
 * Reads numbers from outside programs' text. parse_decimal checks the shape of the whole string by
 * hand, then hands it to std::from_chars. It handles overflow and underflow itself from the
 * digits. parse_non_negative and parse_size_unit trim the text and build on it.
 */
#include "text/numbers.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "text/ascii.h"
#include "text/unicode.h"

namespace kivo::text {

std::optional<double> parse_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  // The words are matched after the sign has been taken off, so "-inf" is negative infinity; NaN
  // ignores the sign.
  if (iequals_ascii(s, "inf") || iequals_ascii(s, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (iequals_ascii(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++frac_digits;
  }
  // "5." and ".5" pass, while "", "." and "+" give nothing.
  if (int_digits + frac_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    // An "e" with no digits after it, as in "1e" or "1e-", gives nothing; "1ex" fails at the end
    // check below instead.
    if (i == s.size()) return std::nullopt;
    for (; i < s.size() && is_ascii_digit(s[i]); ++i)
      exponent = std::min<long long>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  // Whole numbers of up to 15 digits (byte counts, seconds) are exact as doubles: no need for the
  // general conversion.
  if (int_digits == s.size() && int_digits <= 15) {
    // Fifteen digits stay below 2^53, so the sum is exact; the sign was already removed, so s
    // holds only digits here.
    std::int64_t whole = 0;
    for (char c : s) whole = whole * 10 + (c - '0');
    return sign * static_cast<double>(whole);
  }

  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Where the first significant digit sits says whether the number overflowed or underflowed.
    std::string_view mantissa = s.substr(0, mantissa_end);
    // Example: "0.00012e-400" has its first nonzero digit at 5 and its point at 1, so 1 - 5 - 400
    // = -404 gives 0. "12e400" gives 2 + 400 > 0, so infinity. All zeros (first is npos) gives 0.
    std::size_t first = mantissa.find_first_of("123456789");
    std::size_t point = mantissa.find('.');
    if (point == std::string_view::npos) point = mantissa.size();
    long long magnitude = static_cast<long long>(point) - static_cast<long long>(first) + exponent;
    value = first != std::string_view::npos && magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return sign * value;
}

std::optional<double> parse_non_negative(std::string_view text) {
  auto value = parse_decimal(trim(text));
  if (!value || !std::isfinite(*value) || *value < 0) return std::nullopt;
  return *value;
}

std::optional<double> parse_size_unit(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, double>, 4> kUnits = {
      {{"GiB", 1073741824.0}, {"MiB", 1048576.0}, {"KiB", 1024.0}, {"TiB", 1099511627776.0}}};
  std::string_view number = trim(text);
  double factor = 1;
  bool has_unit = false;
  // Each unit is three characters, so a unit needs at least one more character in front of it.
  // "KiB" alone is not taken as a unit, and the whole text then fails to read.
  if (number.size() > 2) {
    for (auto [unit, unit_factor] : kUnits) {
      if (number.ends_with(unit)) {
        factor = unit_factor;
        // "12 MiB" leaves "12" after trimming, and "1.5GiB" gives 1.5 × 1073741824 = 1610612736.
        number = trim(number.substr(0, number.size() - 3));
        has_unit = true;
        break;
      }
    }
  }
  // A bare "B" is dropped only when no binary unit matched, so "500B" reads as 500. The sign is
  // kept, so "-1KiB" gives -1024.
  if (!has_unit && number.ends_with('B')) number.remove_suffix(1);
  auto value = parse_decimal(number);
  if (!value) return std::nullopt;
  return factor * *value;
}

}  // namespace kivo::text
