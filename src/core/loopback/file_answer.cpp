#include "loopback/file_answer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include "platform/os/process.h"
#include "text/ascii.h"

namespace kivo::loopback {
namespace {

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The unit a Range header asks in is named before its "=" and compared without regard to case.
bool in_bytes(std::string_view header) {
  const auto equals = header.find('=');
  return equals != std::string_view::npos && text::iequals_ascii(header.substr(0, equals), "bytes");
}

}  // namespace

std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size) {
  if (!in_bytes(header) || size == 0) return std::nullopt;
  auto spec = header.substr(header.find('=') + 1);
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
  // The size and the bytes come from one open file, whatever happens to the name meanwhile. Opened
  // without waiting, so a pipe put at an allowed name is refused instead of holding the server.
  auto opened = std::make_shared<platform::os::UniqueFd>(
      ::open(file.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!opened->valid() || ::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Response{.status = 404, .body = "not found"};
  ::posix_fadvise(opened->get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // read once, front to back
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto type = content_type_for(file);
  // A range in a unit this server does not know is no range at all: HTTP has it ignored, and the
  // whole file answered.
  if (range_header.empty() || !in_bytes(range_header))
    return Response{.content_type = type,
                    .headers = {{"Accept-Ranges", "bytes"}},
                    .file = FileSpan{.file = std::move(opened), .offset = 0, .length = size}};
  auto range = parse_range(range_header, size);
  if (!range) return Response{.status = 416, .headers = {{"Content-Range", "bytes */" + std::to_string(size)}}};
  return Response{
      .status = 206,
      .content_type = type,
      .headers = {{"Accept-Ranges", "bytes"},
                  {"Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
                                        std::to_string(size)}},
      .file = FileSpan{.file = std::move(opened), .offset = range->first, .length = range->last - range->first + 1},
  };
}

}  // namespace kivo::loopback
