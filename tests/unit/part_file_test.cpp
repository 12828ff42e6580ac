// A direct file's part before a run of aria2c: what can be continued is kept, what is whole is
// only moved, the rest goes; a control file that cannot be read, or that claims more than the
// part holds, counts as none; a part of another file than the server's now is dropped.
#include "workers/part_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace kivo::workers {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// What aria2c 1.36 left when it was stopped on four connections: an 8 MiB file in 1 MiB pieces,
// four of them in and four under way (of which 11, 6, 6 and 6 blocks of 16 KiB are in).
const std::string kRealControl = from_hex(
    "00010000000000000000001000000000000000800000000000000000000000000001aa000000040000000100100000000000"
    "08ffe0000000000000000000030010000000000008fc00000000000000000000050010000000000008fc00000000000000"
    "000000070010000000000008fc00000000000000");
// What aria2c 1.36 keeps with --force-save once a file of 3,000,000 bytes is complete.
const std::string kRealCompleteControl = from_hex(
    "0001"
    "00000000"
    "00000000"
    "00100000"
    "00000000002dc6c0"
    "0000000000000000"
    "00000001"
    "e0"
    "00000000");

constexpr std::uint64_t kMiB = 1 << 20;

std::string big_endian(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

// A control file as aria2c writes it (version 1) for a file of `total` bytes in pieces of 1 MiB:
// the pieces in, and the pieces under way with how many of their blocks of 16 KiB are in.
std::string control_file(std::uint64_t total, const std::vector<bool>& in,
                         const std::vector<std::pair<std::uint32_t, unsigned>>& under_way = {}) {
  std::string bits((in.size() + 7) / 8, '\0');
  for (std::size_t i = 0; i < in.size(); ++i)
    if (in[i]) bits[i / 8] = static_cast<char>(bits[i / 8] | (0x80 >> (i % 8)));
  std::string out = big_endian(1, 2) + big_endian(0, 4) + big_endian(0, 4) + big_endian(kMiB, 4) +
                    big_endian(total, 8) + big_endian(0, 8) + big_endian(bits.size(), 4) + bits +
                    big_endian(under_way.size(), 4);
  for (const auto& [index, blocks] : under_way) {
    std::string block_bits(8, '\0');
    for (unsigned b = 0; b < blocks; ++b) block_bits[b / 8] = static_cast<char>(block_bits[b / 8] | (0x80 >> (b % 8)));
    out += big_endian(index, 4) + big_endian(std::min<std::uint64_t>(kMiB, total - index * kMiB), 4) +
           big_endian(block_bits.size(), 4) + block_bits;
  }
  return out;
}

// The same file as version 0 writes it: every number in the machine's order (here the low byte first).
std::string as_version_0(const std::string& v1) {
  // The fields' widths in order: version, extension, hash length (0), piece length, total,
  // uploaded, bitfield length, bitfield (1 byte), pieces under way, then per piece its index,
  // length, bitfield length and bitfield (8 bytes).
  std::vector<int> widths = {2, 4, 4, 4, 8, 8, 4, -1, 4};
  for (int i = 0; i < 4; ++i) widths.insert(widths.end(), {4, 4, 4, -8});
  std::string out;
  std::size_t at = 0;
  for (int w : widths) {
    if (w < 0) {
      out += v1.substr(at, -w);
      at += -w;
      continue;
    }
    std::string field = v1.substr(at, w);
    out.append(field.rbegin(), field.rend());
    at += w;
  }
  out[0] = out[1] = 0;
  return out;
}

TEST(PartFileTest, TheBuiltControlFilesAreAria2csOwn) {
  EXPECT_EQ(control_file(8 * kMiB, {1, 0, 1, 0, 1, 0, 1, 0}, {{1, 11}, {3, 6}, {5, 6}, {7, 6}}), kRealControl);
  EXPECT_EQ(control_file(3'000'000, {1, 1, 1}), kRealCompleteControl);
}

TEST(PartFileTest, AControlFileIsReadOnlyWhenWholeAndConsistent) {
  TempDir dir;
  std::string wrong_bitfield = kRealControl;
  wrong_bitfield[33] = 2;  // the piece map's length: 2 bytes for 8 pieces
  std::string bad_version = kRealControl;
  bad_version[1] = 2;
  std::string piece_beyond = kRealControl;
  piece_beyond[42] = 8;  // the first piece under way is the ninth of eight
  // Pieces 0, 2, 4 and 6 are in; of piece 7 under way, 6 blocks of 16 KiB.
  const ControlFile stopped{.total = 8 * kMiB, .done_to = 7 * kMiB + 6 * 16384, .complete = false};
  const struct {
    const char* what;
    std::string bytes;
    std::optional<ControlFile> read;
  } cases[] = {
      {"aria2c's own", kRealControl, stopped},
      {"version 0, in the machine's order", as_version_0(kRealControl), stopped},
      {"aria2c's own, of a complete file", kRealCompleteControl, ControlFile{3'000'000, 3'000'000, true}},
      {"the last piece in, some before it not", control_file(3'000'000, {0, 1, 1}),
       ControlFile{3'000'000, 3'000'000, false}},
      {"every piece in, one still under way", control_file(2 * kMiB, {1, 0}, {{1, 64}}),
       ControlFile{2 * kMiB, 2 * kMiB, false}},
      {"nothing in yet", control_file(2 * kMiB, {0, 0}), ControlFile{2 * kMiB, 0, false}},
      {"empty, as a full disk leaves it", "", std::nullopt},
      {"cut short", kRealControl.substr(0, 80), std::nullopt},
      {"with bytes after its end", kRealControl + "x", std::nullopt},
      {"a version aria2c never wrote", bad_version, std::nullopt},
      {"a piece map of the wrong length", wrong_bitfield, std::nullopt},
      {"a piece beyond the file", piece_beyond, std::nullopt},
      {"some other file", "not a control file at all", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "f.aria2", c.bytes);
    const auto read = read_control_file(dir / "f.aria2");
    EXPECT_EQ(read.has_value(), c.read.has_value());
    if (read && c.read) {
      EXPECT_EQ(read->total, c.read->total);
      EXPECT_EQ(read->done_to, c.read->done_to);
      EXPECT_EQ(read->complete, c.read->complete);
    }
  }
  EXPECT_FALSE(control_file_readable(dir / "missing.aria2"));
}

// The server's file in the cases below: 8 MiB, with an ETag, able to resume.
const RemoteFile kServerFile{.size = 8 * kMiB, .validator = "ETag: \"v1\"", .resumable = true};

// What a run leaves behind.
enum class Left {
  stopped,           // stopped at 7.5 MiB, with aria2c's control file
  whole,             // the file complete, with the control file aria2c keeps
  whole_no_control,  // the file complete, aria2c's control file gone (as without --force-save)
};

// A run of aria2c over `connections` connections on the part, from the server's file `remote`.
void run(const fs::path& part, unsigned connections, const RemoteFile& remote, Left left = Left::stopped) {
  fs::path control = part;
  control += ".aria2";
  ready_part(part, connections, remote);
  write_file(part, "");
  fs::resize_file(part, left == Left::stopped ? 7 * kMiB + kMiB / 2 : remote.size);
  if (left == Left::stopped) write_file(control, kRealControl);
  else if (left == Left::whole) write_file(control, control_file(remote.size, std::vector<bool>(8, true)));
  else fs::remove(control);
  record_part_end(part, left != Left::stopped);
}

TEST(PartFileTest, APartIsKeptWhenItCanBeContinuedElseDropped) {
  enum class Control { none, as_left, empty };
  enum class Part { none, as_left, cut_to_half };
  const struct {
    const char* what;
    std::vector<unsigned> earlier;  // the connections of the runs before, each stopped halfway
    Part part;
    Control control;
    bool resumable;
    unsigned connections;
    PartStart start;
    bool continuable = true;  // false: the disk garbles a file written on from where it ended
  } cases[] = {
      {"nothing there", {}, Part::none, Control::none, true, 4, PartStart::fresh},
      {"a control file without its part", {4}, Part::none, Control::as_left, true, 1, PartStart::fresh},
      {"with its control file, over one connection now", {4}, Part::as_left, Control::as_left, true, 1,
       PartStart::kept},
      {"with its control file, from a server that cannot resume", {1}, Part::as_left, Control::as_left, false, 1,
       PartStart::started_over},
      {"written in order, its control file lost", {1}, Part::as_left, Control::none, true, 1, PartStart::kept},
      {"written in order, then over many now", {1}, Part::as_left, Control::none, true, 4, PartStart::kept},
      {"written over many, its control file lost", {4}, Part::as_left, Control::none, true, 1,
       PartStart::started_over},
      {"once over many, always over many", {1, 4, 1}, Part::as_left, Control::none, true, 1,
       PartStart::started_over},
      {"of a run that left no record", {}, Part::as_left, Control::none, true, 1, PartStart::started_over},
      {"written in order, an empty control file", {1}, Part::as_left, Control::empty, true, 1, PartStart::kept},
      {"written over many, an empty control file", {4}, Part::as_left, Control::empty, true, 1,
       PartStart::started_over},
      // A power cut, or a copy of the folder that did not finish: the control file claims pieces
      // the part does not hold, and the record a length it does not have.
      {"cut short, written over many", {4}, Part::cut_to_half, Control::as_left, true, 4, PartStart::started_over},
      {"cut short, written in order", {1}, Part::cut_to_half, Control::as_left, true, 1, PartStart::started_over},
      {"cut short, written in order, no control file", {1}, Part::cut_to_half, Control::none, true, 1,
       PartStart::started_over},
      {"with its control file, on a disk that garbles it", {1}, Part::as_left, Control::as_left, true, 1,
       PartStart::started_over, false},
      {"written in order, on a disk that garbles it", {1}, Part::as_left, Control::none, true, 1,
       PartStart::started_over, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path part = dir / "big.bin";
    const fs::path control = dir / "big.bin.aria2";
    for (unsigned n : c.earlier) run(part, n, kServerFile);
    if (c.part == Part::none) fs::remove(part);
    if (c.part == Part::as_left && c.earlier.empty()) write_file(part, "first bytes");
    if (c.part == Part::cut_to_half) fs::resize_file(part, 4 * kMiB);
    if (c.control == Control::none) fs::remove(control);
    if (c.control == Control::empty) write_file(control, "");

    EXPECT_EQ(ready_part(part, c.connections, {kServerFile.size, kServerFile.validator, c.resumable}, c.continuable),
              c.start);
    const bool kept = c.start == PartStart::kept;
    EXPECT_EQ(fs::exists(part), kept);
    // A control file stays only where it can be read and its part is kept.
    EXPECT_EQ(fs::exists(control), kept && c.control == Control::as_left);
  }
}

// A record that cannot be told to belong to its part (copied from elsewhere, or written by an
// earlier version of the program without the part's length) never vouches for it.
TEST(PartFileTest, AConnectionsRecordVouchesOnlyForThePartsOwnLength) {
  const struct {
    const char* what;
    std::string record;
    PartStart start;
  } cases[] = {
      {"its own", "1 7864320\n", PartStart::kept},
      {"another length", "1 4194304\n", PartStart::started_over},
      {"one connection, without a length", "1\n", PartStart::started_over},
      {"garbled", "1 78x\n", PartStart::started_over},
      {"a length beside many connections", "4 7864320\n", PartStart::started_over},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path part = dir / "big.bin";
    run(part, 4, kServerFile);  // written over many connections
    fs::remove(dir / "big.bin.aria2");
    write_file(dir / "big.bin.connections", c.record);
    EXPECT_EQ(ready_part(part, 1, kServerFile), c.start);
  }
}

// Between two runs the server's file may have been replaced: a part of another file is dropped,
// whatever its control file and record say.
TEST(PartFileTest, APartOfAnotherFileThanTheServersIsDropped) {
  const RemoteFile no_validator{.size = kServerFile.size, .validator = "", .resumable = true};
  const RemoteFile dated{.size = kServerFile.size, .validator = "Last-Modified: Tue, 02 Jan 2024 10:00:00 GMT",
                         .resumable = true};
  const RemoteFile renewed{.size = 8 * kMiB, .validator = "ETag: \"v2\"", .resumable = true};
  // The part's validators record: as its run left it, none (an earlier version of the program
  // wrote none), or there but unreadable.
  enum class Record { written, none, emptied, garbled };
  const struct {
    const char* what;
    RemoteFile before, now;
    unsigned connections;
    Record record;
    PartStart start;
  } cases[] = {
      {"the same file", kServerFile, kServerFile, 4, Record::written, PartStart::kept},
      {"the same file, in order", kServerFile, kServerFile, 1, Record::written, PartStart::kept},
      {"a longer file", kServerFile, {9 * kMiB, "ETag: \"v2\"", true}, 4, Record::written, PartStart::started_over},
      {"a longer file, in order", kServerFile, {9 * kMiB, "ETag: \"v2\"", true}, 1, Record::written,
       PartStart::started_over},
      {"a shorter file", kServerFile, {4 * kMiB, "ETag: \"v2\"", true}, 4, Record::written, PartStart::started_over},
      {"the same size, a new ETag", kServerFile, renewed, 4, Record::written, PartStart::started_over},
      {"the same size, a new ETag, in order", kServerFile, renewed, 1, Record::written, PartStart::started_over},
      {"the same size, a new date", dated, {8 * kMiB, "Last-Modified: Wed, 03 Jan 2024 10:00:00 GMT", true}, 4,
       Record::written, PartStart::started_over},
      {"the ETag gone", kServerFile, no_validator, 4, Record::written, PartStart::started_over},
      {"no validators, the same size", no_validator, no_validator, 4, Record::written, PartStart::kept},
      {"no validators, the same size, in order", no_validator, no_validator, 1, Record::written, PartStart::kept},
      {"validators only now", no_validator, kServerFile, 4, Record::written, PartStart::kept},
      {"no record, the same size", kServerFile, renewed, 4, Record::none, PartStart::kept},
      {"no record, another size", kServerFile, {9 * kMiB, "ETag: \"v2\"", true}, 4, Record::none,
       PartStart::started_over},
      // Such a record may have told of another file: the size alone cannot vouch for the part.
      {"an emptied record, the same size, a new ETag", kServerFile, renewed, 1, Record::emptied,
       PartStart::started_over},
      {"a garbled record, the same size, a new ETag", kServerFile, renewed, 4, Record::garbled,
       PartStart::started_over},
      {"a garbled record, the same file", kServerFile, kServerFile, 4, Record::garbled, PartStart::started_over},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path part = dir / "big.bin";
    run(part, c.connections, c.before);
    if (c.record == Record::none) fs::remove(dir / "big.bin.validators");
    if (c.record == Record::emptied) write_file(dir / "big.bin.validators", "");
    if (c.record == Record::garbled) write_file(dir / "big.bin.validators", "8388608\nETag: \"v");  // cut short
    if (c.connections == 1) fs::remove(dir / "big.bin.aria2");  // the record decides, not aria2c's file
    EXPECT_EQ(ready_part(part, c.connections, c.now), c.start);
    EXPECT_EQ(fs::exists(part), c.start == PartStart::kept);
  }
}

// A part an earlier run fetched whole (its save then failed, or the program ended first) needs
// no more than its move, also from a server that cannot resume.
TEST(PartFileTest, AWholePartIsKnownWhole) {
  const RemoteFile not_resumable{kServerFile.size, kServerFile.validator, false};
  const struct {
    const char* what;
    unsigned connections;
    Left left;
    bool lose_control;
    RemoteFile before, now;
    PartStart start;
  } cases[] = {
      {"with the control file aria2c kept", 4, Left::whole, false, kServerFile, kServerFile, PartStart::whole},
      {"its control file lost afterwards", 4, Left::whole, true, kServerFile, kServerFile, PartStart::whole},
      {"aria2c removed its control file", 4, Left::whole_no_control, false, kServerFile, kServerFile,
       PartStart::whole},
      {"from a server that cannot resume", 1, Left::whole, false, not_resumable, not_resumable, PartStart::whole},
      {"the server's file changed since", 4, Left::whole, false, kServerFile, {8 * kMiB, "ETag: \"v2\"", true},
       PartStart::started_over},
      {"the server's file grew since", 4, Left::whole, false, kServerFile, {9 * kMiB, "ETag: \"v2\"", true},
       PartStart::started_over},
      {"a stopped part", 4, Left::stopped, false, kServerFile, kServerFile, PartStart::kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path part = dir / "big.bin";
    run(part, c.connections, c.before, c.left);
    if (c.lose_control) fs::remove(dir / "big.bin.aria2");
    EXPECT_EQ(ready_part(part, c.connections, c.now), c.start);
    EXPECT_EQ(fs::exists(part), c.start != PartStart::started_over);
  }
}

// A record that cannot be written is never left empty or cut short, and never missing where it
// told of another file: the run that needed it cannot start.
TEST(PartFileTest, AValidatorsRecordThatCannotBeWrittenStopsTheRun) {
  TempDir dir;
  const fs::path part = dir / "big.bin";
  run(part, 4, kServerFile);
  // Nothing can be made where a record is written before it is renamed into place.
  fs::create_directories(dir / "big.bin.record.tmp" / "in the way");

  // The record says so already: nothing needs writing.
  EXPECT_EQ(ready_part(part, 4, kServerFile), PartStart::kept);
  const RemoteFile renewed{.size = 8 * kMiB, .validator = "ETag: \"v2\"", .resumable = true};
  EXPECT_FALSE(ready_part(part, 4, renewed).has_value());
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(testing::read_file(dir / "big.bin.validators"), "8388608\nETag: \"v1\"\n");
  // Written at last, the record is whole.
  fs::remove_all(dir / "big.bin.record.tmp");
  EXPECT_EQ(ready_part(part, 4, renewed), PartStart::fresh);
  EXPECT_EQ(testing::read_file(dir / "big.bin.validators"), "8388608\nETag: \"v2\"\n");
  EXPECT_FALSE(fs::exists(dir / "big.bin.record.tmp"));
}

// Once the server's validators turn out to name its answers, the part goes on by its size alone;
// a record that cannot be read still counts as another file's.
TEST(PartFileTest, APartWhoseValidatorIsForgottenIsJudgedByItsSize) {
  const RemoteFile by_size{.size = kServerFile.size, .validator = "", .resumable = true};
  const struct {
    const char* what;
    const char* record;  // the validators record before it is forgotten; nullptr: as the run left it
    RemoteFile now;
    PartStart start;
  } cases[] = {
      {"the same size", nullptr, by_size, PartStart::kept},
      {"another size", nullptr, {9 * kMiB, "", true}, PartStart::started_over},
      {"a garbled record", "8388608\nETag: \"v", by_size, PartStart::started_over},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path part = dir / "big.bin";
    run(part, 4, kServerFile);
    if (c.record) write_file(dir / "big.bin.validators", c.record);
    forget_part_validator(part);
    EXPECT_EQ(ready_part(part, 4, c.now), c.start);
  }
}

// A part an earlier run fetched whole is found by its own records alone, without the server.
TEST(PartFileTest, AWholePartIsFoundByItsRecords) {
  enum class Change { none, size_unknown, garbled_record, pieces_missing, another_whole_part };
  const struct {
    const char* what;
    unsigned connections;
    Left left;
    Change change;
    bool found;
  } cases[] = {
      {"fetched whole, with the control file aria2c kept", 4, Left::whole, Change::none, true},
      {"fetched whole on one connection, its control file gone", 1, Left::whole_no_control, Change::none, true},
      {"stopped halfway", 4, Left::stopped, Change::none, false},
      {"stopped halfway, in order", 1, Left::stopped, Change::none, false},
      {"whole, of a size the server did not give", 4, Left::whole, Change::size_unknown, false},
      {"whole, its validators record garbled", 4, Left::whole, Change::garbled_record, false},
      {"its control file marking pieces missing", 4, Left::whole, Change::pieces_missing, false},
      {"beside another whole part", 4, Left::whole, Change::another_whole_part, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path part = dir / "big.bin";
    run(part, c.connections, kServerFile, c.left);
    if (c.connections == 1 && c.left == Left::stopped) fs::remove(dir / "big.bin.aria2");
    if (c.change == Change::size_unknown) write_file(dir / "big.bin.validators", "0\nETag: \"v1\"\n");
    if (c.change == Change::garbled_record) write_file(dir / "big.bin.validators", "8388");
    if (c.change == Change::pieces_missing) write_file(dir / "big.bin.aria2", control_file(8 * kMiB, {1, 1, 0, 1, 1, 1, 1, 1}));
    if (c.change == Change::another_whole_part) run(dir / "other.bin", 4, kServerFile, Left::whole);
    EXPECT_EQ(recorded_whole_part(dir.path()), c.found ? std::optional(part) : std::nullopt);
  }
  EXPECT_EQ(recorded_whole_part("/nonexistent/folder"), std::nullopt);
}

TEST(PartFileTest, AnotherFileIsToldBySizeOrByAValidatorOfTheSameKind) {
  const RemoteFile etag{.size = 100, .validator = "ETag: \"v1\""};
  const struct {
    const char* what;
    RemoteFile now;
    bool another;
  } cases[] = {
      {"the same", etag, false},
      {"another size", {.size = 101, .validator = "ETag: \"v1\""}, true},
      {"another ETag", {.size = 100, .validator = "ETag: \"v2\""}, true},
      {"the size unknown now", {.size = 0, .validator = "ETag: \"v1\""}, false},
      {"no validator now", {.size = 100, .validator = ""}, false},
      {"a date instead of the ETag", {.size = 100, .validator = "Last-Modified: Tue, 02 Jan 2024 10:00:00 GMT"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(another_file(etag, c.now), c.another);
  }
  EXPECT_TRUE(another_file({.size = 0, .validator = "Last-Modified: Tue, 02 Jan 2024 10:00:00 GMT"},
                           {.size = 5, .validator = "Last-Modified: Wed, 03 Jan 2024 10:00:00 GMT"}));
  EXPECT_FALSE(another_file({.size = 0, .validator = ""}, {.size = 5, .validator = ""}));
}

TEST(PartFileTest, APartIsFinishedWhenItsControlFileIsGoneOrMarksItAllIn) {
  const struct {
    const char* what;
    std::uint64_t length;
    std::optional<std::string> control;
    bool finished;
  } cases[] = {
      {"no control file", 100, std::nullopt, true},
      {"every piece in", 3'000'000, kRealCompleteControl, true},
      {"every piece in, of another length", 2'000'000, kRealCompleteControl, false},
      {"pieces missing", 8 * kMiB, kRealControl, false},
      {"an unreadable control file", 100, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "f.bin", "");
    fs::resize_file(dir / "f.bin", c.length);
    if (c.control) write_file(dir / "f.bin.aria2", *c.control);
    EXPECT_EQ(part_finished(dir / "f.bin"), c.finished);
  }
  TempDir dir;
  EXPECT_FALSE(part_finished(dir / "missing.bin"));
}

// The record of a dropped part starts again with the run that follows.
TEST(PartFileTest, AFileStartedOverIsRecordedAfresh) {
  TempDir dir;
  const fs::path part = dir / "big.bin";
  run(part, 4, kServerFile);
  fs::remove(dir / "big.bin.aria2");
  EXPECT_EQ(ready_part(part, 1, kServerFile), PartStart::started_over);
  write_file(part, "in order");
  record_part_end(part, false);
  EXPECT_EQ(ready_part(part, 1, kServerFile), PartStart::kept);
}

TEST(PartFileTest, OnlyUnreadableControlFilesAreDropped) {
  TempDir dir;
  write_file(dir / "full-disk.bin.aria2", "");
  write_file(dir / "garbled.bin.aria2", "not a control file");
  write_file(dir / "good.bin.aria2", kRealControl);
  write_file(dir / "data.bin", "");
  fs::create_directories(dir / "folder.aria2");
  drop_unreadable_control_files(dir.path());
  EXPECT_FALSE(fs::exists(dir / "full-disk.bin.aria2"));
  EXPECT_FALSE(fs::exists(dir / "garbled.bin.aria2"));
  EXPECT_TRUE(fs::exists(dir / "good.bin.aria2"));
  EXPECT_TRUE(fs::exists(dir / "data.bin"));
  EXPECT_TRUE(fs::exists(dir / "folder.aria2"));
}

}  // namespace
}  // namespace kivo::workers
