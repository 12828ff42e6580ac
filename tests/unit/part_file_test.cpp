// A direct file's part before a run of aria2c: what can be continued is kept, the rest goes, and
// a control file that cannot be read counts as none.
#include "workers/part_file.h"

#include <gtest/gtest.h>

#include <string>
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
// four of them in and four under way.
const std::string kRealControl = from_hex(
    "00010000000000000000001000000000000000800000000000000000000000000001aa000000040000000100100000000000"
    "08ffe0000000000000000000030010000000000008fc00000000000000000000050010000000000008fc00000000000000"
    "000000070010000000000008fc00000000000000");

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

TEST(PartFileTest, AControlFileIsReadOnlyWhenWholeAndConsistent) {
  TempDir dir;
  std::string wrong_bitfield = kRealControl;
  wrong_bitfield[33] = 2;  // the piece map's length: 2 bytes for 8 pieces
  std::string bad_version = kRealControl;
  bad_version[1] = 2;
  std::string piece_beyond = kRealControl;
  piece_beyond[42] = 8;  // the first piece under way is the ninth of eight
  const struct {
    const char* what;
    std::string bytes;
    bool readable;
  } cases[] = {
      {"aria2c's own", kRealControl, true},
      {"version 0, in the machine's order", as_version_0(kRealControl), true},
      {"empty, as a full disk leaves it", "", false},
      {"cut short", kRealControl.substr(0, 80), false},
      {"with bytes after its end", kRealControl + "x", false},
      {"a version aria2c never wrote", bad_version, false},
      {"a piece map of the wrong length", wrong_bitfield, false},
      {"a piece beyond the file", piece_beyond, false},
      {"some other file", "not a control file at all", false},
  };
  for (const auto& c : cases) {
    write_file(dir / "f.aria2", c.bytes);
    EXPECT_EQ(control_file_readable(dir / "f.aria2"), c.readable) << c.what;
  }
  EXPECT_FALSE(control_file_readable(dir / "missing.aria2"));
}

TEST(PartFileTest, APartIsKeptWhenItCanBeContinuedElseDropped) {
  enum class Control { none, readable, empty };
  const struct {
    const char* what;
    std::vector<unsigned> earlier;  // the connections of the runs before, each readying the part
    bool part;                      // a part is there when the run starts
    Control control;
    bool resumable;
    unsigned connections;
    PartStart start;
  } cases[] = {
      {"nothing there", {}, false, Control::none, true, 4, PartStart::fresh},
      {"a control file without its part", {4}, false, Control::readable, true, 1, PartStart::fresh},
      {"with its control file, over one connection now", {4}, true, Control::readable, true, 1, PartStart::kept},
      {"with its control file, from a server that cannot resume", {1}, true, Control::readable, false, 1,
       PartStart::started_over},
      {"written in order, its control file lost", {1}, true, Control::none, true, 1, PartStart::kept},
      {"written in order, then over many now", {1}, true, Control::none, true, 4, PartStart::kept},
      {"written over many, its control file lost", {4}, true, Control::none, true, 1, PartStart::started_over},
      {"once over many, always over many", {1, 4, 1}, true, Control::none, true, 1, PartStart::started_over},
      {"of a run that left no record", {}, true, Control::none, true, 1, PartStart::started_over},
      {"written in order, an empty control file", {1}, true, Control::empty, true, 1, PartStart::kept},
      {"written over many, an empty control file", {4}, true, Control::empty, true, 1, PartStart::started_over},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path part = dir / "big.bin";
    const fs::path control = dir / "big.bin.aria2";
    for (unsigned n : c.earlier) {
      ready_part(part, n, true);
      write_file(part, "first bytes");
      write_file(control, kRealControl);  // a run that kept its control file
    }
    fs::remove(control);
    if (c.part) write_file(part, "first bytes");
    else fs::remove(part);
    if (c.control == Control::readable) write_file(control, kRealControl);
    if (c.control == Control::empty) write_file(control, "");

    EXPECT_EQ(ready_part(part, c.connections, c.resumable), c.start);
    const bool kept = c.start == PartStart::kept;
    EXPECT_EQ(fs::exists(part), kept);
    // A control file stays only where it can be read and its part is kept.
    EXPECT_EQ(fs::exists(control), kept && c.control == Control::readable);
  }
}

// The record of a dropped part starts again with the run that follows.
TEST(PartFileTest, AFileStartedOverIsRecordedAfresh) {
  TempDir dir;
  const fs::path part = dir / "big.bin";
  ready_part(part, 4, true);
  write_file(part, "holes");
  EXPECT_EQ(ready_part(part, 1, true), PartStart::started_over);
  write_file(part, "in order");
  EXPECT_EQ(ready_part(part, 1, true), PartStart::kept);
}

}  // namespace
}  // namespace kivo::workers
