#pragma once
// Cleaning outside text (titles, names from servers, settings) before it becomes part of a file
// name or a program's argument. Never fails: what cannot be used is replaced or left out. Any
// thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::text {

// A file name safe on every file system: at most `max_chars` characters, the characters
// " * / : < > ? \ | and controls replaced by '_', no trailing spaces or dots, no reserved
// device name; "download" when nothing usable is left.
std::string sanitize_file_name(std::string_view name, std::size_t max_chars);

// Only the ASCII letters, digits and * , - . _ of `text`, at most `max_chars` of them.
std::string filter_arg_chars(std::string_view text, std::size_t max_chars);

// `text` without any "ERROR: " the engine put in front of its messages.
std::string strip_error_prefix(std::string_view text);

}  // namespace kivo::text
