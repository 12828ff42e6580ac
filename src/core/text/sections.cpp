/*
 * Reads a "start-end" span of seconds and formats it as a minutes/hours label, clamping
 * out-of-range values to zero or the largest count.
 */
#include "text/sections.h"

#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <limits>

#include "text/numbers.h"
#include "text/unicode.h"

namespace kivo::text {

std::optional<std::pair<double, double>> parse_section(std::string_view text) {
  std::string_view s = trim(text);
  // Only the first '-' splits, so a negative start such as "-5-10" leaves an empty start and
  // fails. The ">=" comparison also rejects a NaN start.
  std::size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = parse_decimal(trim(s.substr(0, dash)));
  auto end = parse_decimal(trim(s.substr(dash + 1)));
  if (!start || !end || !(*start >= 0) || !(*end > *start + 0.2)) return std::nullopt;
  return std::pair(*start, *end);
}

std::string section_label(double start, double end) {
  auto whole_seconds = [](double v) -> std::uint64_t {
    double r = std::round(v);
    // A negative or NaN time labels as 0, so it prints as "0m00s".
    if (!(r > 0)) return 0;
    if (r >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
  };
  auto bound = [&](double v) {
    std::uint64_t s = whole_seconds(v);
    // Example: 65 s gives "1m05s". 3725 s passes the hour limit and gives "1h02m05s".
    if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
    return fmt::format("{}h{:02}m{:02}s", s / 3600, s % 3600 / 60, s % 60);
  };
  return bound(start) + "-" + bound(end);
}

}  // namespace kivo::text
