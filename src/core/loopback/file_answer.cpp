#include "loopback/file_answer.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "platform/os/file_io.h"
#include "text/ascii.h"

namespace kivo::loopback {
namespace {

// Longest slice of a file one ranged answer carries.
constexpr std::uint64_t range_slice_limit = 8 * 1024 * 1024;

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size) {
  if (!header.starts_with("bytes=") || size == 0) return std::nullopt;
  auto spec = header.substr(6);
  spec = spec.substr(0, spec.find(','));
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first_text = spec.substr(0, dash);
  auto last_text = spec.substr(dash + 1);
  if (first_text.empty()) {
    auto suffix = number(last_text);
    if (!suffix || *suffix == 0) return std::nullopt;
    return ByteRange{size > *suffix ? size - *suffix : 0, size - 1};
  }
  auto first = number(first_text);
  if (!first || *first >= size) return std::nullopt;
  auto last = last_text.empty() ? std::optional<std::uint64_t>(size - 1) : number(last_text);
  if (!last || *last < *first) return std::nullopt;
  return ByteRange{*first, std::min(*last, size - 1)};
}

std::string content_type_for(const std::filesystem::path& file) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".mp4", "video/mp4"},   {".m4v", "video/mp4"},   {".webm", "video/webm"}, {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"}, {".mp3", "audio/mpeg"}, {".m4a", "audio/mp4"}, {".aac", "audio/aac"},
      {".ogg", "audio/ogg"},   {".opus", "audio/ogg"},  {".wav", "audio/wav"},  {".flac", "audio/flac"},
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".png", "image/png"},  {".webp", "image/webp"},
      {".gif", "image/gif"},
  };
  const auto extension = text::ascii_lower(file.extension().string());
  for (const auto& [suffix, type] : types)
    if (extension == suffix) return std::string(type);
  return "application/octet-stream";
}

Response file_response(const std::filesystem::path& file, std::string_view range_header) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (ec) return Response{.status = 404, .body = "not found"};
  auto type = content_type_for(file);
  if (range_header.empty())
    return Response{.content_type = type, .headers = {{"Accept-Ranges", "bytes"}}, .file = file};
  auto range = parse_range(range_header, size);
  if (!range) return Response{.status = 416, .headers = {{"Content-Range", "bytes */" + std::to_string(size)}}};
  range->last = std::min(range->last, range->first + range_slice_limit - 1);
  const std::size_t length = range->last - range->first + 1;
  auto bytes = platform::os::read_slice(file, range->first, length);
  if (!bytes || bytes->size() != length) return Response{.status = 500, .body = "cannot read the file"};
  return Response{
      .status = 206,
      .content_type = type,
      .body = std::move(*bytes),
      .headers = {{"Accept-Ranges", "bytes"},
                  {"Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
                                        std::to_string(size)}},
  };
}

}  // namespace kivo::loopback
