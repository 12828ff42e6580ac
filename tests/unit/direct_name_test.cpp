// The name a direct file is saved under: a long name from a server keeps its extension and fits
// the file system in bytes, with room for the names made beside its part and for a number where
// the name is taken in the target folder.
#include "workers/direct_name.h"

#include <gtest/gtest.h>

#include "fs/name_limit.h"
#include "queue/result_move.h"
#include "support/temp_dir.h"
#include "text/unicode.h"

namespace kivo::workers {
namespace {

namespace fs = std::filesystem;

std::string times(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(DirectFileName, LongNamesKeepTheirExtensionAndFitTheDisk) {
  testing::TempDir dir;
  ASSERT_EQ(kivo::fs::name_limit(dir.path()), 255u) << "the rows below count on names of up to 255 bytes";
  struct Case {
    std::string what, wanted, expected;
    bool taken = false;  // a file of that name is in the target folder already
  };
  const std::vector<Case> cases = {
      {"ASCII within both limits", times("c", 176) + ".txt", times("c", 176) + ".txt"},
      {"ASCII of 255 bytes", times("a", 251) + ".bin", times("a", 176) + ".bin"},
      {"ASCII of 300 bytes", times("b", 296) + ".mp4", times("b", 176) + ".mp4"},
      {"CJK within both limits", times("日", 79) + ".mp4", times("日", 79) + ".mp4"},
      {"CJK of 252 bytes", times("日", 83) + ".gz", times("日", 80) + ".gz"},
      {"CJK of 304 bytes", times("日", 100) + ".mp4", times("日", 79) + ".mp4"},
      {"emoji", times("😀", 70) + ".png", times("😀", 59) + ".png"},
      {"the byte limit inside a two-byte character", times("é", 150) + ".pdf", times("é", 119) + ".pdf"},
      {"no extension", times("d", 300), times("d", 180)},
      {"a last part too long to be an extension", times("x", 200) + "." + times("y", 20), times("x", 180)},
      {"a dot between words is no extension", "Lecture 1. " + times("w", 250), "Lecture 1. " + times("w", 169)},
      {"a stem of spaces and dots", times(" .", 150) + ".bin", "download.bin"},
      {"taken", times("e", 300) + ".zip", times("e", 176) + ".zip", true},
      {"taken, in CJK", times("日", 100) + ".mp4", times("日", 79) + ".mp4", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir / std::to_string(n++);
    fs::create_directories(folder);
    const std::string name = direct_file_name(c.wanted, folder);
    EXPECT_EQ(name, c.expected);
    EXPECT_EQ(text::to_valid_utf8(name), name);
    EXPECT_EQ(direct_file_name(c.wanted), name) << "the dialog shows the name the download takes";
    EXPECT_EQ(direct_file_name(name, folder), name) << "a fitted name is kept as it is";
    // The part, and what aria2c and the program make beside it, can all be made.
    for (const char* beside : {"", ".aria2__temp", ".aria2", ".connections"}) {
      testing::write_file(folder / (name + beside), "x");
      EXPECT_TRUE(fs::exists(folder / (name + beside))) << beside;
    }
    if (!c.taken) continue;
    const auto dot = name.rfind('.');
    const auto free = queue::free_destination(folder, name);
    ASSERT_TRUE(free);
    EXPECT_EQ(free->filename().string(), name.substr(0, dot) + " (1)" + name.substr(dot)) << "nothing more is cut";
  }
}

// In a folder deep enough that its path, not its file system, limits the name, the name is cut to
// what the path leaves, and the names made beside the part still fit.
TEST(DirectFileName, ADeepFolderGetsANameItsPathHasRoomFor) {
  testing::TempDir dir;
  fs::path folder = dir.path();
  while (folder.native().size() < 3900) folder /= std::string(200, 'd');
  fs::create_directories(folder);
  const std::size_t room = kivo::fs::kLongestPath - folder.native().size() - 1;
  ASSERT_LT(room, 255u);
  const std::string name = direct_file_name(times("b", 296) + ".mp4", folder);
  EXPECT_EQ(name, times("b", room - kBesidePartBytes - 4) + ".mp4");
  for (const char* beside : {"", ".aria2__temp", ".connections"}) {
    testing::write_file(folder / (name + beside), "x");
    EXPECT_TRUE(fs::exists(folder / (name + beside))) << beside;
  }
  EXPECT_EQ(direct_file_name(name, folder), name) << "a fitted name is kept as it is";
}

}  // namespace
}  // namespace kivo::workers
