// Installing tool packages from ZIP archives the tests build: both forms, staging, replacement,
// entries that try to leave their folder, symbolic links and file modes.
#include "tools/packages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace kivo::tools {
namespace {

using namespace kivo::testing;
namespace stdfs = std::filesystem;

// The archive sits in bin/.dl, inside the tools folder, so tools_entries lists ".dl" too.
struct PackageWorld {
  TempDir home;
  stdfs::path tools = home / "bin";
  stdfs::path package = home / "bin" / ".dl" / "tool.zip";
  PackageWorld() { stdfs::create_directories(tools); }
  std::vector<std::string> tools_entries() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(tools)) out.push_back(e.path().filename().string());
    // Sorting fixes the order: ".dl", "ffmpeg", the "ffmpeg.old-" backup, "ffprobe".
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Backslashes become slashes, and "." parts, empty parts and trailing slashes go. ".." is resolved
// only while it stays inside. A name that climbs out, starts at a root or drive, or ends up empty
// is refused.
TEST(SafeEntryNameTest, KeepsOnlyNamesThatStayInside) {
  struct Case {
    std::string_view name;
    std::optional<std::string> safe;
  } cases[] = {
      {"ffmpeg-7.1/bin/ffmpeg", "ffmpeg-7.1/bin/ffmpeg"},
      {"a\\b\\c", "a/b/c"},
      {"./a//b/", "a/b"},
      {"a/../b", "b"},
      {"../evil", std::nullopt},
      {"a/../../evil", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\evil", std::nullopt},
      {"C:/evil", std::nullopt},
      {"C:\\evil", std::nullopt},
      {"./", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_entry_name(c.name), c.safe) << c.name;
}

TEST(FilePackageTest, FindsFilesAnywhereIgnoringCaseAndReplacesTheInstalledOnes) {
  PackageWorld w;
  write_zip(w.package, {zip_folder("ffmpeg-7.1/"), zip_folder("ffmpeg-7.1/bin/ffmpeg/"),
                        zip_file("ffmpeg-7.1/bin/FFMPEG", "new ffmpeg", 0755),
                        zip_file("ffmpeg-7.1/bin/ffprobe", "new ffprobe", 0777),
                        zip_file("other/ffprobe", "second ffprobe", 0755)});
  write_file(w.tools / "ffmpeg", "old ffmpeg");
  // The installer must match "FFMPEG" regardless of case, skip the folder entry "ffmpeg/", and
  // take bin/ffprobe over other/ffprobe.
  auto done = install_file_package(w.package, w.tools, {"ffmpeg", "ffprobe"});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(w.tools / "ffmpeg"), "new ffmpeg") << "a directory entry named ffmpeg/ does not match";
  EXPECT_EQ(read_file(w.tools / "ffprobe"), "new ffprobe") << "the first in archive order wins";
  EXPECT_EQ(mode_of(w.tools / "ffmpeg"), 0755u);
  // The package's 0777 loses the group and world write bits.
  EXPECT_EQ(mode_of(w.tools / "ffprobe"), 0755u) << "never group- or world-writable";
  auto names = w.tools_entries();
  ASSERT_EQ(names.size(), 4u);  // .dl, ffmpeg, ffmpeg.old-<ms>, ffprobe
  // The replaced ffmpeg survives as a backup named with the "ffmpeg.old-" prefix.
  EXPECT_TRUE(names[2].starts_with("ffmpeg.old-")) << names[2];
  EXPECT_EQ(read_file(w.tools / names[2]), "old ffmpeg");
}

// Traced: no mode gives 0755, 0644 gives 0755 and 0600 gives 0700, since execute follows each read
// bit. 0700 stays as it is.
TEST(FilePackageTest, ModesComeFromThePackageButProgramsAlwaysRun) {
  PackageWorld w;
  write_zip(w.package, {zip_file("deno", "d"), zip_file("aria2c", "a", 0644), zip_file("ffmpeg", "f", 0600),
                        zip_file("ffprobe", "p", 0700)});
  ASSERT_TRUE(install_file_package(w.package, w.tools, {"deno", "aria2c", "ffmpeg", "ffprobe"}));
  EXPECT_EQ(mode_of(w.tools / "deno"), 0755u) << "no Unix mode in the package";
  EXPECT_EQ(mode_of(w.tools / "aria2c"), 0755u) << "readable by all: executable by all";
  EXPECT_EQ(mode_of(w.tools / "ffmpeg"), 0700u) << "readable by the owner only: executable by the owner only";
  EXPECT_EQ(mode_of(w.tools / "ffprobe"), 0700u) << "the package's own mode";
}

// Every listed file must be found before any installed one is replaced.
TEST(FilePackageTest, AMissingFileReplacesNothing) {
  PackageWorld w;
  write_zip(w.package, {zip_file("ffmpeg", "new", 0755)});
  write_file(w.tools / "ffmpeg", "old");
  auto done = install_file_package(w.package, w.tools, {"ffmpeg", "ffprobe"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Package is missing ffprobe");
  EXPECT_EQ(read_file(w.tools / "ffmpeg"), "old");
  EXPECT_EQ(read_file(w.tools / "ffmpeg.new"), "new") << "the staged copy waits for the next attempt";
}

// Neither a symbolic link entry nor an entry that climbs out with ".." counts as a match, and
// nothing is written beside the tools folder.
TEST(FilePackageTest, LinksAndEntriesThatLeaveTheFolderNeverMatch) {
  PackageWorld w;
  write_zip(w.package, {zip_symlink("bin/ffmpeg", "/bin/sh"), zip_file("../ffprobe", "evil", 0755)});
  auto done = install_file_package(w.package, w.tools, {"ffmpeg"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Package is missing ffmpeg");
  done = install_file_package(w.package, w.tools, {"ffprobe"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Package is missing ffprobe");
  EXPECT_FALSE(stdfs::exists(w.home / "ffprobe"));
}

TEST(FilePackageTest, EmptyListsAndBadArchives) {
  PackageWorld w;
  write_zip(w.package, {});
  // An empty list succeeds without reading a single entry.
  EXPECT_TRUE(install_file_package(w.package, w.tools, {})) << "nothing listed, nothing touched";
  auto empty = install_file_package(w.package, w.tools, {"ffmpeg"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Package is missing ffmpeg");

  write_file(w.package, "this is not a zip archive");
  auto broken = install_file_package(w.package, w.tools, {"ffmpeg"});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Broken package: ")) << broken.error();

  auto absent = install_file_package(w.home / "none.zip", w.tools, {"ffmpeg"});
  ASSERT_FALSE(absent);
  // A missing archive reports the system's own message for a missing file.
  EXPECT_EQ(absent.error(), "No such file or directory");
}

// Only safe regular entries are unpacked. Listed paths get execute bits, and the staging folder
// "yt-dlp-B.new" replaces the old folder whole.
TEST(FolderPackageTest, UnpacksEverythingSafeAndReplacesTheOldFolder) {
  PackageWorld w;
  write_zip(w.package, {zip_folder("lib/"), zip_file("yt-dlp", "engine"), zip_file("lib/module.py", "m", 0644),
                        zip_file("../evil", "evil", 0755), zip_file("lib/../../evil2", "evil", 0755),
                        zip_file("/abs-evil", "evil", 0755), zip_symlink("lib/link", "/etc/passwd"),
                        zip_file("Tool.Data", "kept as spelled", 0600)});
  write_file(w.tools / "yt-dlp-B" / "stale", "old");
  auto done = install_dir_package(w.package, w.tools, "yt-dlp-B", {"yt-dlp", "lib/module.py"});
  ASSERT_TRUE(done) << done.error();
  const auto folder = w.tools / "yt-dlp-B";
  EXPECT_EQ(read_file(folder / "yt-dlp"), "engine");
  EXPECT_EQ(mode_of(folder / "yt-dlp"), 0755u) << "a listed program without a mode";
  EXPECT_EQ(mode_of(folder / "lib" / "module.py"), 0755u) << "a listed path gets its execute bits";
  EXPECT_EQ(mode_of(folder / "Tool.Data"), 0600u) << "an unlisted file keeps the package's mode";
  EXPECT_EQ(read_file(folder / "Tool.Data"), "kept as spelled");
  EXPECT_FALSE(stdfs::exists(folder / "stale")) << "the old folder was replaced whole";
  // Using symlink_status checks the link itself, so even a dangling link would count as existing.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(folder / "lib" / "link")));
  EXPECT_FALSE(stdfs::exists(folder.parent_path() / "evil"));
  EXPECT_FALSE(stdfs::exists(w.home / "evil"));
  EXPECT_FALSE(stdfs::exists(w.home / "evil2"));
  EXPECT_FALSE(stdfs::exists(w.tools / "evil2"));
  EXPECT_FALSE(stdfs::exists("/abs-evil"));
  EXPECT_FALSE(stdfs::exists(w.tools / "yt-dlp-B.new"));
}

// The staging folder is cleared before unpacking, so a leftover from an earlier attempt is gone
// even when the install fails.
TEST(FolderPackageTest, AMissingPathLeavesTheInstalledFolderAlone) {
  PackageWorld w;
  write_zip(w.package, {zip_file("README", "r")});
  write_file(w.tools / "yt-dlp-B" / "yt-dlp", "installed");
  write_file(w.tools / "yt-dlp-B.new" / "leftover", "x");
  auto done = install_dir_package(w.package, w.tools, "yt-dlp-B", {"yt-dlp"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Package is missing yt-dlp");
  EXPECT_EQ(read_file(w.tools / "yt-dlp-B" / "yt-dlp"), "installed");
  EXPECT_FALSE(stdfs::exists(w.tools / "yt-dlp-B.new"));
}

}  // namespace
}  // namespace kivo::tools
