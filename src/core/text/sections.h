#pragma once
// A part of a media file given as "start-end" in seconds, and its label in file names. Any thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::text {

// A section "start-end" in seconds; nothing unless 0 <= start and end > start + 0.2.
std::optional<std::pair<double, double>> parse_section(std::string_view text);

// The label of a section in file names, such as "1m05s-2m30s" or "1h02m05s-1h03m00s".
std::string section_label(double start, double end);

}  // namespace kivo::text
