#include "workers/part_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/os/file_io.h"
#include "workers/direct_name.h"

namespace kivo::workers {
namespace {

namespace fs = std::filesystem;

// A control file tells of one download's pieces; even a huge file's is a few hundred KiB.
constexpr std::size_t kControlLimit = 16 << 20;
// What a part without a readable record counts as written with: more than one connection.
constexpr unsigned kManyConnections = 16;

// The names made beside a part; a part's name leaves room for each (workers/direct_name.h).
constexpr std::string_view kRecordSuffix = ".connections";
constexpr std::string_view kControlSuffix = ".aria2";
constexpr std::string_view kControlSavingSuffix = ".aria2__temp";  // aria2c renames it to the control file
static_assert(kRecordSuffix.size() <= kBesidePartBytes && kControlSavingSuffix.size() <= kBesidePartBytes);

fs::path beside(const fs::path& part, std::string_view suffix) {
  fs::path out = part;
  out += suffix;
  return out;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
  auto bytes = platform::os::read_file(path, limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Reads the control file's integers: in the machine's order in version 0, big-endian in version 1.
class ControlReader {
 public:
  explicit ControlReader(std::string_view bytes) : rest_(bytes) {}

  // The two bytes of the version, 0 0 or 0 1, which also tell the order of what follows.
  bool read_version() {
    if (rest_.size() < 2 || rest_[0] != 0 || (rest_[1] != 0 && rest_[1] != 1)) return false;
    big_endian_ = rest_[1] == 1;
    rest_.remove_prefix(2);
    return true;
  }
  bool at_end() const { return rest_.empty(); }

  template <typename T>
  bool read(T& value) {
    if (rest_.size() < sizeof(T)) return false;
    std::array<unsigned char, sizeof(T)> raw;
    std::memcpy(raw.data(), rest_.data(), sizeof(T));
    rest_.remove_prefix(sizeof(T));
    if (big_endian_ && std::endian::native != std::endian::big) std::ranges::reverse(raw);
    std::memcpy(&value, raw.data(), sizeof(T));
    return true;
  }

  bool skip(std::uint64_t n) {
    if (rest_.size() < n) return false;
    rest_.remove_prefix(static_cast<std::size_t>(n));
    return true;
  }

 private:
  std::string_view rest_;
  bool big_endian_ = false;
};

std::optional<unsigned> read_record(const fs::path& part) {
  const auto text = read_small_file(beside(part, kRecordSuffix), 64);
  if (!text) return std::nullopt;
  unsigned n = 0;
  const char* end = text->data() + text->size();
  const auto [at, ec] = std::from_chars(text->data(), end, n);
  if (ec != std::errc() || n == 0 || (at != end && std::string_view(at, end) != "\n")) return std::nullopt;
  return n;
}

// A record that cannot be written leaves none, and the part then counts as written over many.
void write_record(const fs::path& part, unsigned connections) {
  const fs::path record = beside(part, kRecordSuffix);
  if (!platform::os::write_file(record, std::to_string(connections) + "\n")) remove_quietly(record);
}

}  // namespace

bool control_file_readable(const fs::path& control) {
  const auto bytes = read_small_file(control, kControlLimit);
  if (!bytes) return false;
  ControlReader in(*bytes);
  if (!in.read_version()) return false;
  std::uint32_t extension = 0, hash_length = 0, piece_length = 0, bitfield_length = 0, in_flight = 0;
  std::uint64_t total = 0, uploaded = 0;
  if (!in.read(extension) || !in.read(hash_length) || !in.skip(hash_length) || !in.read(piece_length) ||
      !in.read(total) || !in.read(uploaded) || !in.read(bitfield_length))
    return false;
  if (piece_length == 0) return false;
  const std::uint64_t pieces = total / piece_length + (total % piece_length != 0);
  if (bitfield_length != (pieces + 7) / 8 || !in.skip(bitfield_length) || !in.read(in_flight)) return false;
  for (std::uint32_t i = 0; i < in_flight; ++i) {
    std::uint32_t index = 0, length = 0, piece_bitfield = 0;
    if (!in.read(index) || !in.read(length) || !in.read(piece_bitfield) || !in.skip(piece_bitfield)) return false;
    if (index >= pieces || length > piece_length) return false;
  }
  return in.at_end();
}

PartStart ready_part(const fs::path& part, unsigned connections, bool resumable) {
  const fs::path control = beside(part, kControlSuffix);
  std::error_code ec;
  const bool has_control = fs::exists(control, ec);
  const bool control_ok = has_control && control_file_readable(control);
  // aria2c refuses to start on a control file it cannot read: such a file counts as none.
  if (has_control && !control_ok) remove_quietly(control);

  PartStart start = PartStart::fresh;
  unsigned written_with = connections;
  if (!fs::exists(part, ec)) {
    remove_quietly(control);  // it told of a part that is gone
  } else {
    const auto recorded = read_record(part);
    const bool in_order = recorded == 1u;
    if (resumable && (control_ok || in_order)) {
      start = PartStart::kept;
      written_with = std::max(recorded.value_or(kManyConnections), connections);
    } else {
      remove_quietly(part);
      remove_quietly(control);
      start = PartStart::started_over;
    }
  }
  write_record(part, written_with);
  return start;
}

}  // namespace kivo::workers
