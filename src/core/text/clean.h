#pragma once
// Cleaning outside text (titles, names from servers, settings) before it becomes part of a file
// name or a program's argument. Never fails: what cannot be used is replaced or left out. Any
// thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::text {

// The longest file name most file systems take, in bytes of UTF-8.
inline constexpr std::size_t kCommonNameBytes = 255;

// A file name safe on every file system and shown by every file manager: the characters
// " * / : < > ? \ | and controls replaced by '_', no leading dots or spaces (a name that is only a
// dot and an extension, ".mp4", becomes "download.mp4"), no trailing spaces or dots, no reserved
// device name; "download" when nothing usable is left. A name longer than `max_chars` characters
// or `max_bytes` bytes is cut at the end of its stem, between two characters as the reader sees
// them (see cut_utf8), so that it keeps its extension (a short last part after a dot, without
// spaces); a name within both limits is only cleaned.
std::string sanitize_file_name(std::string_view name, std::size_t max_chars,
                               std::size_t max_bytes = kCommonNameBytes);

// `name` without the dots and white space it starts with, which would hide the file; a name that is
// only a dot and an extension (".mp4") gets the stem "download". Empty when nothing else is left.
std::string unhidden(std::string name);

// Only the ASCII letters, digits and * , - . _ of `text`, at most `max_chars` of them.
std::string filter_arg_chars(std::string_view text, std::size_t max_chars);

// `text` without any "ERROR: " the engine put in front of its messages.
std::string strip_error_prefix(std::string_view text);

}  // namespace kivo::text
