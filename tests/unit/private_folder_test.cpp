// The data folder's making: 0700 whatever the umask, an open one closed, its parents as usual, and
// something other than a folder at its name refused.
#include "fs/private_folder.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kivo::fs {
namespace {

using namespace kivo::testing;
namespace stdfs = std::filesystem;

TEST(PrivateFolderTest, TheFolderIsMadeOrLeftOwnerOnly) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    ScopedUmask umask(mask);
    TempDir dir;
    const auto fresh = dir / "share/net.kivo.dizadidoru";
    ASSERT_TRUE(make_private_folder(fresh)) << "umask " << mask;
    EXPECT_EQ(mode_of(fresh), 0700u) << "umask " << mask;
    EXPECT_EQ(mode_of(dir / "share"), 0777u & ~mask) << "a parent is an ordinary folder";

    const auto open = dir / "open";
    stdfs::create_directories(open);
    stdfs::permissions(open, stdfs::perms(0755));
    ASSERT_TRUE(make_private_folder(open));
    EXPECT_EQ(mode_of(open), 0700u) << "tightened, umask " << mask;
    ASSERT_TRUE(make_private_folder(open)) << "made again: nothing to do";
    EXPECT_EQ(mode_of(open), 0700u);
  }
  TempDir dir;
  write_file(dir / "a file", "x");
  auto refused = make_private_folder(dir / "a file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not create the folder " + (dir / "a file").string() + ": something else is at its name");
}

}  // namespace
}  // namespace kivo::fs
