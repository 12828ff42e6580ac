#pragma once
// JSON writing with the program's own number and string forms. Any thread.
#include <string>
#include <string_view>

#include "json/value.h"

namespace kivo::json {

// The shortest text that reads back to the same double; whole numbers below 1e16 end in ".0",
// larger or tiny ones use an exponent ("1e16", "1.5e-7"). Non-finite values are written as null.
std::string format_double(double value);
// Appends format_double(value) without building a string of its own.
void append_double(std::string& out, double value);

// Appends `text` as a JSON string. Invalid UTF-8 becomes U+FFFD instead of failing.
void append_string(std::string& out, std::string_view text);

// Compact text: no spaces or line breaks between tokens.
std::string dump(const Value& value);
std::string dump(const Ordered& value);

// Indented by two spaces, "key": value, no line break after the last brace.
std::string dump_pretty(const Value& value);
std::string dump_pretty(const Ordered& value);

}  // namespace kivo::json
