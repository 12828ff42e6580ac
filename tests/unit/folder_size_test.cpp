// The size of a folder's contents.
#include "fs/folder_size.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using kivo::fs::folder_size;

namespace {

class FolderTest : public ::testing::Test {
 protected:
  // write_file makes the parent folders, so "sub/deeper/c.bin" needs no separate mkdir.
  void file(const fs::path& relative, std::size_t size) { kivo::testing::write_file(dir_ / relative, std::string(size, 'x')); }
  kivo::testing::TempDir temp_;
  // dir_ binds to temp_'s path and is declared after temp_, so temp_ is already built when it
  // binds.
  const fs::path& dir_ = temp_.path();
};

TEST_F(FolderTest, FolderSizeAddsEveryFileBelow) {
  file("a.bin", 100);
  file("sub/b.bin", 20);
  file("sub/deeper/c.bin", 3);
  fs::create_directory_symlink(dir_ / "sub", dir_ / "link-to-sub");   // followed: counted again
  fs::create_directory_symlink(dir_, dir_ / "sub" / "loop");          // a cycle is not followed forever
  EXPECT_EQ(folder_size(dir_), 100u + 2 * (20u + 3u));
  EXPECT_EQ(folder_size(dir_ / "sub" / "deeper"), 3u);
  // A plain file and a missing path both give 0 rather than an error.
  EXPECT_EQ(folder_size(dir_ / "a.bin"), 0u);
  EXPECT_EQ(folder_size(dir_ / "missing"), 0u);
}

}  // namespace
