#pragma once
// Numbers and sizes in the text that outside programs print. Never fails: what does not read as a
// number gives nothing. Any thread.
#include <optional>
#include <string_view>

namespace kivo::text {

// A decimal floating-point number and nothing else: optional sign, digits with an optional
// fraction (at least one digit), optional exponent; or the words inf, infinity and nan in any
// case. Numbers too large for a double read as infinity, too small as zero.
std::optional<double> parse_decimal(std::string_view text);

// A decimal number (sign, fraction, exponent allowed), white space around it ignored, that is
// finite and not negative.
std::optional<double> parse_non_negative(std::string_view text);

// Bytes from a size such as "1.5GiB", "12 MiB" or "500B" (units are powers of 1024 and
// case-sensitive); nothing when it does not read as one.
std::optional<double> parse_size_unit(std::string_view text);

}  // namespace kivo::text
