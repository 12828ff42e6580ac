/*
 * Tests for installing an update package over a program folder. Each test builds a ZIP in a
 * temporary folder and stores it the way the updater stores a download. It then hands the package
 * to install_program_package, against a folder that SetUp fills with an older version. The checks
 * cover the new contents and file modes, the hidden copy of the previous version kept beside the
 * folder, and undo_program_install. They also cover remove_install_leftovers at a later start, and
 * packages that must be refused while leaving the old version and its parent folder untouched.
 */
#include "tools/program_install.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/stored_package.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace kivo::tools {
namespace {

namespace fs = std::filesystem;
using namespace kivo::testing;

// The ZIP of `entries`, stored as the updater stores a downloaded package.
UpdatePackage zip_package(const TempDir& dir, const std::vector<ZipEntry>& entries) {
  const auto path = dir / "package.zip";
  // Every package shares one path in the test's folder, so the last one is removed first.
  // AnUnusablePackageChangesNothing builds many packages in a row, and each must hold only its own
  // entries.
  fs::remove(path);
  write_zip(path, entries);
  return stored_package(dir.path(), read_file(path));
}

// Every entry beside the program folder, by name.
std::vector<std::string> beside(const ProgramFolder& where) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(where.folder.parent_path()))
    names.push_back(entry.path().filename().string());
  // Sorted so comparisons with expected name lists do not depend on the order in which the
  // directory lists its entries.
  std::sort(names.begin(), names.end());
  return names;
}

struct InstallTest : ::testing::Test {
  TempDir dir;
  // The program folder is home/app and the program inside it is named kivo. The parent, home, is
  // what beside lists, so the hidden previous copy shows up there next to app.
  ProgramFolder where{dir / "home/app", "kivo"};

  void SetUp() override {
    write_file(where.folder / "kivo", "old program");
    // No package below holds old.txt, so its disappearance shows that the folder was replaced
    // rather than merged into.
    write_file(where.folder / "old.txt", "only in the old version");
    // Gives the old program the executable mode an installed program has.
    fs::permissions(where.folder / "kivo", fs::perms(0755));
  }
};

TEST_F(InstallTest, ThePackageReplacesTheProgramFolderAndCanBeUndone) {
  // The modes are chosen so each rule shows: 0755 and 0600 must come through as they are, and
  // 04755 carries the set-user-id bit that must be dropped.
  const auto zip = zip_package(dir, {zip_file("kivo", "new program", 0755), zip_folder("share/"),
                                          zip_file("share/page.txt", "new page", 0644),
                                          zip_file("share/secret.key", "own", 0600), zip_file("setuid", "x", 04755)});
  auto installed = install_program_package(zip, where);
  ASSERT_TRUE(installed.has_value()) << installed.error();

  EXPECT_EQ(read_file(where.folder / "kivo"), "new program");
  EXPECT_EQ(read_file(where.folder / "share/page.txt"), "new page");
  EXPECT_FALSE(fs::exists(where.folder / "old.txt"));
  EXPECT_EQ(mode_of(where.folder / "kivo"), 0755u);
  EXPECT_EQ(mode_of(where.folder / "share/secret.key"), 0600u);
  EXPECT_EQ(mode_of(where.folder / "setuid"), 0755u);  // no set-id bit from a package
  // The previous version waits beside it, hidden, for a restart that may fail.
  EXPECT_EQ(read_file(installed->previous / "old.txt"), "only in the old version");
  EXPECT_EQ(installed->previous.parent_path(), where.folder.parent_path());
  // The copy is hidden by its leading dot and named after the folder it came from, app.
  EXPECT_TRUE(installed->previous.filename().string().starts_with(".app.update-"));

  ASSERT_TRUE(undo_program_install(where, *installed).has_value());
  EXPECT_EQ(read_file(where.folder / "kivo"), "old program");
  // After undo the old program is back and the hidden copy is gone, so only app remains in home.
  EXPECT_EQ(beside(where), std::vector<std::string>{"app"});
}

TEST_F(InstallTest, ThePreviousVersionIsRemovedAtTheNextStart) {
  const auto zip = zip_package(dir, {zip_file("kivo", "new program", 0755)});
  ASSERT_TRUE(install_program_package(zip, where).has_value());
  // A regular file that shares the hidden copy's prefix, and a folder with another program's
  // prefix, must both survive the cleanup; only the copy left by this install may go.
  write_file(dir / "home/.app.update-notes.txt", "a file of that name is not ours to remove");
  fs::create_directories(dir / "home/.other.update-1");

  remove_install_leftovers(where);
  EXPECT_EQ(beside(where), (std::vector<std::string>{".app.update-notes.txt", ".other.update-1", "app"}));
  // The cleanup must leave the installed version as it is.
  EXPECT_EQ(read_file(where.folder / "kivo"), "new program");
}

TEST_F(InstallTest, AProgramFromAnArchiveWithoutUnixModesCanStillRun) {
  // zip_file without a mode gives entries without Unix modes. The test expects the program named
  // in ProgramFolder to become 0755 and any other file 0644.
  const auto zip = zip_package(dir, {zip_file("kivo", "new program"), zip_file("readme.txt", "hello")});
  ASSERT_TRUE(install_program_package(zip, where).has_value());
  EXPECT_EQ(mode_of(where.folder / "kivo"), 0755u);
  EXPECT_EQ(mode_of(where.folder / "readme.txt"), 0644u);
}

TEST_F(InstallTest, AnUnusablePackageChangesNothing) {
  // The cases are names that climb out through .., an absolute path, an empty or a . segment,
  // backslashes, a symbolic link, and a package whose kivo is missing or is a folder.
  struct Case {
    UpdatePackage zip;
    std::string error;
  } cases[] = {
      {zip_package(dir, {zip_file("kivo", "p", 0755), zip_file("../escaped", "x", 0644)}),
       "The update package holds an unsafe name: ../escaped"},
      {zip_package(dir, {zip_file("kivo", "p", 0755), zip_file("a/../../escaped", "x", 0644)}),
       "The update package holds an unsafe name: a/../../escaped"},
      {zip_package(dir, {zip_file("/tmp/absolute", "x", 0644)}), "The update package holds an unsafe name: /tmp/absolute"},
      {zip_package(dir, {zip_file("a//b", "x", 0644)}), "The update package holds an unsafe name: a//b"},
      {zip_package(dir, {zip_file("./kivo", "x", 0644)}), "The update package holds an unsafe name: ./kivo"},
      {zip_package(dir, {zip_file("a\\..\\b", "x", 0644)}), "The update package holds an unsafe name: a\\..\\b"},
      {zip_package(dir, {zip_file("kivo", "p", 0755), zip_symlink("lib", "/etc")}),
       "The update package holds something other than files and folders: lib"},
      {zip_package(dir, {zip_file("other-program", "p", 0755)}), "The update package does not hold the program kivo."},
      {zip_package(dir, {zip_folder("kivo/")}), "The update package does not hold the program kivo."},
  };
  // Every case must be refused with its exact message. Afterwards the old program must still be in
  // place, and nothing but app may sit in home.
  for (const auto& c : cases) {
    auto installed = install_program_package(c.zip, where);
    EXPECT_EQ(installed ? "installed" : installed.error(), c.error);
    EXPECT_EQ(read_file(where.folder / "kivo"), "old program");
    EXPECT_EQ(beside(where), std::vector<std::string>{"app"}) << c.error;
  }
  // Data that is not an archive is refused with a fixed opening text followed by details, so only
  // that opening is checked.
  auto not_zip = install_program_package(stored_package(dir.path(), "this is not an archive"), where);
  ASSERT_FALSE(not_zip.has_value());
  EXPECT_TRUE(not_zip.error().starts_with("The update package is not a ZIP archive: ")) << not_zip.error();
  EXPECT_EQ(beside(where), std::vector<std::string>{"app"});
}

}  // namespace
}  // namespace kivo::tools
