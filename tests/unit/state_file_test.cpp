// Reading a state file whole: exact bytes at any size, the size limit, and files whose size the
// file system does not tell up front.
#include <gtest/gtest.h>

#include "fs/state_file.h"
#include "support/temp_dir.h"

namespace kivo::fs {
namespace {

using kivo::testing::TempDir;
using kivo::testing::write_file;

TEST(StateFileTest, ReadsTheWholeFileUpToTheLimit) {
  TempDir dir;
  struct Case {
    std::size_t size;
    std::size_t limit;
    bool usable;
  };
  const Case cases[] = {{0, 16, true}, {1, 16, true}, {16, 16, true}, {17, 16, false}, {3u << 20, 4u << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    write_file(dir / "state.json", bytes);
    auto got = read_state_file(dir / "state.json", c.limit);
    if (!c.usable) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ReadFault::unusable);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes);
  }
  auto missing = read_state_file(dir / "none.json", 16);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ReadFault::missing);
}

// A file that reports no size (as the kernel's own files do) is read to its end all the same, and
// still within the limit.
TEST(StateFileTest, PiecesAreWrittenOneAfterTheOther) {
  TempDir dir;
  // More pieces than one gathered write takes, empty ones among them, and one large piece.
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
  texts.push_back(std::string(5u << 20, 'z'));
  texts.push_back("end");
  std::vector<std::string_view> pieces(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  ASSERT_TRUE(write_replacing(dir / "state.json", pieces));
  EXPECT_EQ(read_state_file(dir / "state.json", 8u << 20).value(), joined);
  ASSERT_TRUE(write_replacing(dir / "state.json", std::span<const std::string_view>()));
  EXPECT_EQ(read_state_file(dir / "state.json", 16).value(), "");
}

TEST(StateFileTest, AFileLargerThanItsReportedSizeIsReadToItsEndWithinTheLimit) {
  auto whole = read_state_file("/proc/self/maps", 64u << 20);
  ASSERT_TRUE(whole);
  EXPECT_GT(whole->size(), 100u);
  EXPECT_EQ(whole->back(), '\n');
  auto limited = read_state_file("/proc/self/maps", 50);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), ReadFault::unusable);
}

}  // namespace
}  // namespace kivo::fs
