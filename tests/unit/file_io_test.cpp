// Whole files read, written and copied through the program's own descriptors: the size limit to
// the byte, files longer than one read, slices at the end, a write over a longer file, and a copy
// that never replaces what is at its destination.
#include "platform/os/file_io.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kivo::platform::os {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(FileIo, ReadsWholeFilesUpToTheirLimit) {
  TempDir dir;
  // Past the first read's size, so the text comes in several steps.
  std::string long_text(100'000, 'x');
  for (std::size_t i = 0; i < long_text.size(); i += 7) long_text[i] = static_cast<char>('a' + i % 26);
  write_file(dir / "long", long_text);
  write_file(dir / "empty", "");
  struct Case {
    const char* file;
    std::size_t limit;
    std::optional<std::string> text;  // nothing: refused
    const char* error = "";
  };
  const Case cases[] = {
      {"long", long_text.size(), long_text},
      {"long", long_text.size() + 1, long_text},
      {"long", long_text.size() - 1, std::nullopt, "File too large"},
      {"empty", 0, ""},
      {"missing", 10, std::nullopt, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = os::read_file(dir / c.file, c.limit);
    if (c.text) {
      ASSERT_TRUE(got) << c.file << " " << c.limit << ": " << got.error();
      EXPECT_EQ(*got, *c.text) << c.file << " " << c.limit;
    } else {
      ASSERT_FALSE(got) << c.file << " " << c.limit;
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // A file of the kernel's says its size is 0 and still comes whole.
  auto status = os::read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
}

TEST(FileIo, WritesReplaceTheWholeFile) {
  TempDir dir;
  write_file(dir / "f", "a much longer text than the next");
  ASSERT_TRUE(os::write_file(dir / "f", "short"));
  EXPECT_EQ(read_file(dir / "f"), "short");
  EXPECT_FALSE(os::write_file(dir / "no-folder" / "f", "x"));
}

TEST(FileIo, CopiesKeepPermissionsAndNeverReplaceADestination) {
  TempDir dir;
  write_file(dir / "from", "the content");
  ASSERT_EQ(::chmod((dir / "from").c_str(), 0640), 0);
  ASSERT_TRUE(os::copy_new_file(dir / "from", dir / "to"));
  EXPECT_EQ(read_file(dir / "to"), "the content");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "to").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  write_file(dir / "taken", "someone else's");
  auto copied = os::copy_new_file(dir / "from", dir / "taken");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "File exists");
  EXPECT_EQ(read_file(dir / "taken"), "someone else's");
  EXPECT_FALSE(os::copy_new_file(dir.path(), dir / "folder")) << "only regular files";
}

}  // namespace
}  // namespace kivo::platform::os
