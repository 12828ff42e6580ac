#pragma once
// Bytes in a named character set decoded to UTF-8, the way a browser reads a reply body. Any thread.
#include <string>
#include <string_view>

namespace kivo::text {

// The `charset` parameter of a Content-Type value ("text/html; charset=ISO-8859-1" gives
// "ISO-8859-1"); empty when there is none.
std::string charset_of(std::string_view content_type);

// `bytes` decoded to UTF-8: a byte-order mark (UTF-8, UTF-16LE, UTF-16BE) decides over `charset`
// and is dropped; an empty or unknown charset means UTF-8; the Latin-1 and ASCII labels mean
// windows-1252, as in browsers. Bytes that do not decode become U+FFFD.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

}  // namespace kivo::text
