#pragma once
// Answers for GET requests of local media files, with byte ranges so that players can seek.
// Used by the web shell's /asset route and the desktop shell's media server. Any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "loopback/message.h"

namespace kivo::loopback {

struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;  // inclusive
};

// The first range of a "bytes=" Range header (the unit in any letter case) within `size` bytes;
// nothing when it cannot be met or is in another unit.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size);

// The media type by file extension; application/octet-stream when unknown.
std::string content_type_for(const std::filesystem::path& file);

// The whole file (200) or the range asked of it, through to the range's end (206), both streamed
// from the file as they are sent; 416 for a range of bytes it cannot meet, 404 when the file
// cannot be read. A Range header in another unit is ignored: the whole file. A player takes the
// end of an answer for the end of the film, so a range is never cut.
Response file_response(const std::filesystem::path& file, std::string_view range_header);

}  // namespace kivo::loopback
