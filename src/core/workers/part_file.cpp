#include "workers/part_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/os/file_io.h"
#include "workers/direct_name.h"

namespace kivo::workers {
namespace {

namespace fs = std::filesystem;

// A control file tells of one download's pieces; even a huge file's is a few hundred KiB.
constexpr std::size_t kControlLimit = 16 << 20;
// What a part without a readable record counts as written with: more than one connection.
constexpr unsigned kManyConnections = 16;
// aria2c fetches a piece in blocks of 16 KiB; the control file marks which of a piece under way
// are in.
constexpr std::uint64_t kBlock = 16 << 10;

// The names made beside a part; a part's name leaves room for each (workers/direct_name.h).
constexpr std::string_view kRecordSuffix = ".connections";
constexpr std::string_view kValidatorsSuffix = ".validators";
constexpr std::string_view kControlSuffix = ".aria2";
constexpr std::string_view kControlSavingSuffix = ".aria2__temp";  // aria2c renames it to the control file
constexpr std::string_view kRecordSavingSuffix = ".record.tmp";    // renamed to the record it holds
static_assert(kRecordSuffix.size() <= kBesidePartBytes && kValidatorsSuffix.size() <= kBesidePartBytes &&
              kControlSavingSuffix.size() <= kBesidePartBytes && kRecordSavingSuffix.size() <= kBesidePartBytes);

fs::path beside(const fs::path& part, std::string_view suffix) {
  fs::path out = part;
  out += suffix;
  return out;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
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

  // The next `n` bytes, without taking them; fewer where the file ends.
  std::string_view peek(std::uint64_t n) const {
    return rest_.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(n, rest_.size())));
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

// What the connections record says: the most connections any run wrote the part with, and for a
// part written in order, the length it was in order up to ("1 <length>"; an older record holds
// only the count).
struct Record {
  unsigned connections = 0;
  std::optional<std::uint64_t> in_order_to;
};

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || at != end) return std::nullopt;
  return n;
}

std::optional<Record> read_record(const fs::path& part) {
  auto text = read_small_file(beside(part, kRecordSuffix), 64);
  if (!text || !text->ends_with('\n')) return std::nullopt;
  const std::string_view line = std::string_view(*text).substr(0, text->size() - 1);
  const auto space = line.find(' ');
  const auto count = parse_number(line.substr(0, space));
  if (!count || *count == 0 || *count > kManyConnections) return std::nullopt;
  Record record{static_cast<unsigned>(*count), std::nullopt};
  if (space != std::string_view::npos) {
    record.in_order_to = parse_number(line.substr(space + 1));
    if (!record.in_order_to || record.connections != 1) return std::nullopt;
  }
  return record;
}

// Writes the record `suffix` beside `part` whole or not at all: through a file beside it that is
// renamed over it, so that a power cut or a full disk never leaves it empty or cut short. What
// was there stays when the write fails.
std::expected<void, std::string> write_beside(const fs::path& part, std::string_view suffix, std::string_view text) {
  const fs::path saving = beside(part, kRecordSavingSuffix);
  remove_quietly(saving);
  auto written = platform::os::write_file(saving, text);
  if (written) {
    std::error_code ec;
    fs::rename(saving, beside(part, suffix), ec);
    if (!ec) return {};
    written = std::unexpected(ec.message());
  }
  remove_quietly(saving);
  return written;
}

// A record that cannot be written leaves none, and the part then counts as written over many.
void write_record(const fs::path& part, const Record& record) {
  const std::string text = record.in_order_to ? fmt::format("1 {}\n", *record.in_order_to)
                                              : fmt::format("{}\n", record.connections);
  if (!write_beside(part, kRecordSuffix, text)) remove_quietly(beside(part, kRecordSuffix));
}

// The validators record: the size on its first line, the validator (if any) on the second.
std::optional<RemoteFile> read_validators(const fs::path& part) {
  auto text = read_small_file(beside(part, kValidatorsSuffix), 4096);
  if (!text || !text->ends_with('\n')) return std::nullopt;
  const std::string_view all = std::string_view(*text).substr(0, text->size() - 1);
  const auto line_end = all.find('\n');
  RemoteFile file;
  const auto size = parse_number(all.substr(0, line_end));
  if (!size) return std::nullopt;
  file.size = *size;
  if (line_end != std::string_view::npos) {
    file.validator = all.substr(line_end + 1);
    if (file.validator.empty() || file.validator.find('\n') != std::string::npos) return std::nullopt;
  }
  return file;
}

// A record that could not be written is an error: without one the next run would judge the part
// by its size alone. One that says so already is left as it is.
std::expected<void, std::string> write_validators(const fs::path& part, const RemoteFile& remote) {
  std::string text = fmt::format("{}\n", remote.size);
  // A header value never holds a line end; one that did would garble the record.
  if (!remote.validator.empty() && remote.validator.find_first_of("\r\n") == std::string::npos)
    text += remote.validator + "\n";
  if (read_small_file(beside(part, kValidatorsSuffix), 4096) == text) return {};
  return write_beside(part, kValidatorsSuffix, text);
}

std::optional<std::uint64_t> length_of(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  return size;
}

// The control file beside a part of `length`, when it can be read and marks nothing fetched past
// the part's end (a part cut short, by a power cut or a copy that did not finish, lacks what its
// control file says it holds).
std::optional<ControlFile> usable_control(const fs::path& control, std::uint64_t length) {
  auto info = read_control_file(control);
  if (!info || info->done_to > length) return std::nullopt;
  return info;
}

// The part holds (a start of) the file the server has now: the same size, the same validators
// when the server gave some when the part was begun.
bool same_file(const fs::path& part, std::uint64_t length, const std::optional<ControlFile>& info,
               const RemoteFile& remote) {
  if (remote.size != 0 && (length > remote.size || (info && info->total != remote.size))) return false;
  const auto recorded = read_validators(part);
  // A record there that cannot be read (emptied or garbled) may have told of another file.
  if (!recorded) return !exists_at(beside(part, kValidatorsSuffix));
  if (recorded->size != remote.size) return false;
  return recorded->validator.empty() || recorded->validator == remote.validator;
}

// The part's own records say it is the whole file: the validators record knows the file's size
// and the part has that length, the connections record says it is in order up to there (written
// once aria2c had fetched it all), and a control file, if one is left, marks every piece in.
bool recorded_whole(const fs::path& part) {
  const auto length = length_of(part);
  if (!length || *length == 0) return false;
  const auto remote = read_validators(part);
  const auto record = read_record(part);
  return remote && remote->size == *length && record && record->in_order_to == *length && part_finished(part);
}

}  // namespace

std::optional<ControlFile> read_control_file(const fs::path& control) {
  const auto bytes = read_small_file(control, kControlLimit);
  if (!bytes) return std::nullopt;
  ControlReader in(*bytes);
  if (!in.read_version()) return std::nullopt;
  std::uint32_t extension = 0, hash_length = 0, piece_length = 0, bitfield_length = 0, in_flight = 0;
  std::uint64_t total = 0, uploaded = 0;
  if (!in.read(extension) || !in.read(hash_length) || !in.skip(hash_length) || !in.read(piece_length) ||
      !in.read(total) || !in.read(uploaded) || !in.read(bitfield_length))
    return std::nullopt;
  if (piece_length == 0) return std::nullopt;
  const std::uint64_t pieces = total / piece_length + (total % piece_length != 0);
  if (bitfield_length != (pieces + 7) / 8) return std::nullopt;
  const std::string_view bitfield = in.peek(bitfield_length);
  if (!in.skip(bitfield_length) || !in.read(in_flight)) return std::nullopt;
  auto bit = [](std::string_view bits, std::uint64_t i) {
    return (static_cast<unsigned char>(bits[i / 8]) & (0x80u >> (i % 8))) != 0;
  };
  ControlFile info;
  info.total = total;
  info.complete = in_flight == 0;
  for (std::uint64_t i = 0; i < pieces; ++i) {
    if (bit(bitfield, i)) info.done_to = std::min(total, (i + 1) * piece_length);
    else info.complete = false;
  }
  for (std::uint32_t i = 0; i < in_flight; ++i) {
    std::uint32_t index = 0, length = 0, blocks_length = 0;
    if (!in.read(index) || !in.read(length) || !in.read(blocks_length)) return std::nullopt;
    const std::string_view blocks = in.peek(blocks_length);
    if (!in.skip(blocks_length) || index >= pieces || length > piece_length) return std::nullopt;
    for (std::uint64_t b = std::uint64_t(blocks_length) * 8; b-- > 0;) {
      if (!bit(blocks, b)) continue;
      const std::uint64_t end =
          std::uint64_t(index) * piece_length + std::min<std::uint64_t>((b + 1) * kBlock, length);
      info.done_to = std::max(info.done_to, end);
      break;
    }
  }
  if (!in.at_end()) return std::nullopt;
  return info;
}

bool control_file_readable(const fs::path& control) { return read_control_file(control).has_value(); }

std::expected<PartStart, std::string> ready_part(const fs::path& part, unsigned connections,
                                                 const RemoteFile& remote, bool continuable) {
  const fs::path control = beside(part, kControlSuffix);
  const bool has_control = exists_at(control);
  const auto length = length_of(part);
  const auto info = length ? usable_control(control, *length) : std::nullopt;
  // aria2c refuses to start on a control file it cannot read, and trusts one that tells of bytes
  // the part lacks: such a file counts as none.
  if (has_control && !info) remove_quietly(control);

  PartStart start = PartStart::fresh;
  Record record{connections, std::nullopt};
  if (length) {
    const auto recorded = read_record(part);
    const bool in_order = recorded && recorded->connections == 1 && recorded->in_order_to == *length;
    const bool whole_file = remote.size != 0 && remote.size == *length &&
                            (info ? info->complete && info->total == *length : in_order);
    if (!same_file(part, *length, info, remote)) start = PartStart::started_over;
    else if (whole_file) start = PartStart::whole;
    else if (continuable && remote.resumable && (info || in_order)) start = PartStart::kept;
    else start = PartStart::started_over;

    if (start == PartStart::whole) {
      record = {1, *length};  // a whole file has no holes, however many connections wrote it
    } else if (start == PartStart::kept) {
      const unsigned before = in_order ? 1 : std::max(2u, recorded ? recorded->connections : kManyConnections);
      record.connections = std::max(before, connections);
    } else {
      remove_quietly(part);
      remove_quietly(control);
    }
  }
  if (start == PartStart::kept && record.connections == 1) record.in_order_to = *length;
  if (start != PartStart::kept && start != PartStart::whole) {
    remove_quietly(control);  // it told of a part that is gone
    if (connections == 1) record.in_order_to = 0;
  }
  write_record(part, record);
  if (auto written = write_validators(part, remote); !written) return std::unexpected(written.error());
  return start;
}

void record_part_end(const fs::path& part, bool succeeded) {
  const auto length = length_of(part);
  if (!length) return;
  const bool has_control = exists_at(beside(part, kControlSuffix));
  const bool whole = (has_control || succeeded) && part_finished(part);
  const auto recorded = read_record(part);
  if (whole || (recorded && recorded->in_order_to)) write_record(part, {1, *length});
}

bool part_finished(const fs::path& part) {
  const auto length = length_of(part);
  if (!length) return false;
  const fs::path control = beside(part, kControlSuffix);
  if (!exists_at(control)) return true;
  const auto info = usable_control(control, *length);
  return info && info->complete && info->total == *length;
}

std::optional<fs::path> recorded_whole_part(const fs::path& folder) {
  std::optional<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kValidatorsSuffix) || name.size() == kValidatorsSuffix.size()) continue;
    const fs::path part = folder / name.substr(0, name.size() - kValidatorsSuffix.size());
    if (!recorded_whole(part)) continue;
    if (found) return std::nullopt;  // which of two is the job's cannot be told
    found = part;
  }
  return found;
}

bool another_file(const RemoteFile& fetched, const RemoteFile& now) {
  if (fetched.size != 0 && now.size != 0 && fetched.size != now.size) return true;
  if (fetched.validator.empty() || now.validator.empty()) return false;
  const auto kind = [](std::string_view v) { return v.substr(0, v.find(':')); };
  return kind(fetched.validator) == kind(now.validator) && fetched.validator != now.validator;
}

void forget_part_validator(const fs::path& part) {
  auto recorded = read_validators(part);
  if (!recorded || recorded->validator.empty()) return;
  recorded->validator.clear();
  (void)write_validators(part, *recorded);
}

void drop_part(const fs::path& part) {
  for (std::string_view suffix : {std::string_view(), kControlSuffix, kControlSavingSuffix, kRecordSuffix,
                                  kValidatorsSuffix, kRecordSavingSuffix})
    remove_quietly(beside(part, suffix));
}

void drop_unreadable_control_files(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != kControlSuffix || !it->is_regular_file(ec)) continue;
    if (!control_file_readable(path)) remove_quietly(path);
  }
}

}  // namespace kivo::workers
