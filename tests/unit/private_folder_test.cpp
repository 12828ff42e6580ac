// The data folder's making: 0700 whatever the umask, an open one closed to the others with the
// owner's own bits kept (a read-only one stays so), its parents as usual, and something other
// than a folder at its name refused.
#include "fs/private_folder.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kivo::fs {
namespace {

using namespace kivo::testing;
namespace stdfs = std::filesystem;

TEST(PrivateFolderTest, TheFolderIsMadeOrLeftOwnerOnly) {
  struct Existing {
    mode_t before, after;
  };
  const Existing existing[] = {{0755, 0700}, {0777, 0700}, {0700, 0700}, {0500, 0500}, {0555, 0500}, {0750, 0700}};
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}, mode_t{0277}, mode_t{0477}}) {
    ScopedUmask umask(mask);
    TempDir dir;
    // A parent made under an umask that takes the owner's own bits could not be written into.
    const bool owner_bits = (mask & 0700) != 0;
    const auto fresh = owner_bits ? dir / "net.kivo.dizadidoru" : dir / "share/net.kivo.dizadidoru";
    ASSERT_TRUE(make_private_folder(fresh)) << "umask " << mask;
    EXPECT_EQ(mode_of(fresh), 0700u) << "umask " << mask;
    if (!owner_bits) {
      EXPECT_EQ(mode_of(dir / "share"), 0777u & ~mask) << "a parent is an ordinary folder";
    }

    for (const auto& e : existing) {
      const auto folder = dir / ("existing-" + std::to_string(e.before));
      stdfs::create_directories(folder);
      stdfs::permissions(folder, stdfs::perms(e.before));
      ASSERT_TRUE(make_private_folder(folder));
      EXPECT_EQ(mode_of(folder), e.after) << "0" << std::oct << e.before << ", umask 0" << mask;
      ASSERT_TRUE(make_private_folder(folder)) << "made again: nothing to do";
      EXPECT_EQ(mode_of(folder), e.after);
    }
  }
  TempDir dir;
  write_file(dir / "a file", "x");
  auto refused = make_private_folder(dir / "a file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not create the folder " + (dir / "a file").string() + ": something else is at its name");
}

}  // namespace
}  // namespace kivo::fs
