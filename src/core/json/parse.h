#pragma once
// Strict JSON reading. Any thread.
#include <expected>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"

namespace kivo::json {

// Parses one JSON document: no byte-order mark, no key twice in one object, no invalid UTF-8,
// nothing but white space after the value. The error names the fault and its line and column.
// Arrays and objects nested deeper than `max_depth` fail.
std::expected<Value, std::string> parse_strict(std::string_view text, int max_depth = kDefaultMaxDepth);

}  // namespace kivo::json
