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

// Appends the JSON text `json` with every character outside ASCII written as a \u escape (one
// beyond U+FFFF as its surrogate pair, an invalid UTF-8 byte as U+FFFD). Outside ASCII a JSON text
// holds such characters only inside its strings, so the result reads back as the same value.
void append_ascii(std::string& out, std::string_view json);
// Rewrites the JSON text `json` as append_ascii would write it; one pass and no copy when it is
// already ASCII.
void make_ascii(std::string& json);

// Compact text: no spaces or line breaks between tokens.
std::string dump(const Value& value);
std::string dump(const Ordered& value);

// Indented by two spaces, "key": value, no line break after the last brace.
std::string dump_pretty(const Value& value);
std::string dump_pretty(const Ordered& value);

}  // namespace kivo::json
