// Desktop files for autostart and the diziri:// scheme: Exec quoting, exact bytes, mimeapps.list.
#include "platform/os/desktop_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/env.h"
#include "support/temp_dir.h"

namespace kivo::platform::os {
namespace {

using kivo::testing::read_file;
using kivo::testing::ScopedEnv;
using kivo::testing::TempDir;
using kivo::testing::write_file;

// The identity every test uses: app_id names the desktop files and the icon, and name fills the
// Name= key, as the expected file contents below show.
const DesktopIdentity who{.app_id = "net.kivo.dizadidoru", .name = "KIVO Video Dizadidoru"};

// Each test of this fixture gets a fresh temporary home with HOME, XDG_CONFIG_HOME and
// XDG_DATA_HOME pointing into it, so everything the code under test writes lands there.
class DesktopEntryTest : public ::testing::Test {
 protected:
  DesktopEntryTest() {
    env.set("HOME", home.path().string());
    env.set("XDG_CONFIG_HOME", (home / "config").string());
    env.set("XDG_DATA_HOME", (home / "data").string());
  }
  TempDir home;
  ScopedEnv env;
  // Declared after home, whose path it is built from; member order fixes the order of
  // initialization, so it must stay below home.
  std::filesystem::path autostart = home / "config/autostart/net.kivo.dizadidoru.desktop";
};

TEST(DesktopEntryQuoting, ExecLineAsWrittenInTheFile) {
  struct Case {
    std::string program;
    std::string exec_line;  // the bytes after "Exec=" in the file
  };
  const Case cases[] = {
      {"/usr/bin/kivo", R"("/usr/bin/kivo" --minimized)"},
      {"/opt/KIVO Video/kivo", R"("/opt/KIVO Video/kivo" --minimized)"},
      {"/opt/a\"b", R"("/opt/a\\"b" --minimized)"},
      {"/opt/a$b", R"("/opt/a\\$b" --minimized)"},
      {"/opt/a`b", R"("/opt/a\\`b" --minimized)"},
      {"/opt/a\\b", R"("/opt/a\\\\b" --minimized)"},
      {"/opt/100%/kivo", R"("/opt/100%%/kivo" --minimized)"},
      {"/opt/a'b;c&d|e<f>g~h#i(j)*?k", R"("/opt/a'b;c&d|e<f>g~h#i(j)*?k" --minimized)"},
      {"/opt/line\nbreak\ttab", R"("/opt/line\nbreak\ttab" --minimized)"},
  };
  for (const auto& c : cases) {
    const std::string entry = autostart_entry(who, c.program);
    // The search includes the newlines on both sides, so the whole Exec line must match, not just
    // a prefix of it.
    EXPECT_NE(entry.find("\nExec=" + c.exec_line + "\n"), std::string::npos) << c.program << "\n" << entry;
  }
}

// The full cycle: turning off an entry that does not exist succeeds, turning on writes exactly
// these seven lines, no ".tmp" file is left beside the entry, and turning off again removes the
// file.
TEST_F(DesktopEntryTest, AutostartWritesTheExactEntryAndRemovesIt) {
  EXPECT_FALSE(autostart_enabled(who));
  ASSERT_TRUE(apply_autostart(who, false, {})) << "turning off what is not there is fine";
  ASSERT_TRUE(apply_autostart(who, true, "/opt/KIVO Video/kivo-video-dizadidoru"));
  EXPECT_EQ(read_file(autostart),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=KIVO Video Dizadidoru\n"
            "Exec=\"/opt/KIVO Video/kivo-video-dizadidoru\" --minimized\n"
            "Icon=net.kivo.dizadidoru\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(autostart_enabled(who));
  EXPECT_FALSE(std::filesystem::exists(autostart.string() + ".tmp"));
  ASSERT_TRUE(apply_autostart(who, false, {}));
  EXPECT_FALSE(std::filesystem::exists(autostart));
  EXPECT_FALSE(autostart_enabled(who));
}

// A folder at the entry's path does not count as on, and neither does a regular entry that carries
// Hidden=true.
TEST_F(DesktopEntryTest, OnlyAVisibleRegularEntryCountsAsOn) {
  std::filesystem::create_directories(autostart);  // a folder in the entry's place
  EXPECT_FALSE(autostart_enabled(who));
  std::filesystem::remove(autostart);
  write_file(autostart, "[Desktop Entry]\nType=Application\nHidden=true\n");
  EXPECT_FALSE(autostart_enabled(who));
}

// With a plain file at config/autostart the folder cannot be created, so the call fails with the
// system's message and its code in parentheses, and autostart is still reported as off.
TEST_F(DesktopEntryTest, AnEntryThatCannotBeWrittenGivesTheSystemsText) {
  write_file(home / "config/autostart", "a file where the folder belongs");
  auto result = apply_autostart(who, true, "/usr/bin/kivo");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(autostart_enabled(who));
}

// The handler entry is hidden from menus (NoDisplay), its Exec passes the address as %u, and its
// MimeType names the scheme. In mimeapps.list only the value of the existing diziri default
// changes; every other line and section keeps its bytes. The icon bytes are written unchanged as
// the 256x256 hicolor PNG.
TEST_F(DesktopEntryTest, SchemeHandlerIsWrittenAndMadeTheDefault) {
  write_file(home / "config/mimeapps.list",
             "[Default Applications]\ntext/html=firefox.desktop;\nx-scheme-handler/diziri=old.desktop;\n\n"
             "[Added Associations]\nimage/png=eog.desktop;\n");
  ASSERT_TRUE(register_url_scheme(who, "/usr/lib/kivo/kivo video", "diziri", std::string_view("PNGDATA")));
  EXPECT_EQ(read_file(home / "data/applications/net.kivo.dizadidoru.desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=KIVO Video Dizadidoru\n"
            "Exec=\"/usr/lib/kivo/kivo video\" %u\n"
            "Icon=net.kivo.dizadidoru\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/diziri;\n");
  EXPECT_EQ(read_file(home / "config/mimeapps.list"),
            "[Default Applications]\ntext/html=firefox.desktop;\nx-scheme-handler/diziri=net.kivo.dizadidoru.desktop;\n\n"
            "[Added Associations]\nimage/png=eog.desktop;\n");
  EXPECT_EQ(read_file(home / "data/icons/hicolor/256x256/apps/net.kivo.dizadidoru.png"), "PNGDATA");
}

// Something at mimeapps.list's name that is no file to read (a folder, a FIFO that would hold a
// reader) is left as it is and named in the error; the handler is written all the same.
TEST_F(DesktopEntryTest, AMimeappsListThatCannotBeReadIsLeftAsItIs) {
  const auto list = home / "config/mimeapps.list";
  struct Case {
    const char* name;
    // make builds, at the path it is given, the thing that stands where the list should be.
    void (*make)(const std::filesystem::path&);
  } cases[] = {
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p / "inside"); }},
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty config folder, so the folder or FIFO of the previous case is
    // gone.
    std::filesystem::remove_all(home / "config");
    std::filesystem::create_directories(home / "config");
    c.make(list);
    auto result = register_url_scheme(who, "/usr/bin/kivo", "diziri", std::nullopt);
    ASSERT_FALSE(result);
    // The error is the full path plus a fixed phrase; nothing replaces the folder or FIFO with a
    // regular file, and the desktop entry exists even though the call failed.
    EXPECT_EQ(result.error(), list.string() + " is no regular file; it is left as it is");
    EXPECT_FALSE(std::filesystem::is_regular_file(list));
    EXPECT_TRUE(std::filesystem::exists(home / "data/applications/net.kivo.dizadidoru.desktop"));
  }
}

// A mimeapps.list that is a link (kept among the user's dotfiles) is followed through every link
// of its chain, relative ones too, and stays a link: a target that is missing is made where the
// link leads; a link into a folder that does not exist is left as it is and named in the error.
TEST_F(DesktopEntryTest, AMimeappsListThatIsALinkStaysOne) {
  const auto list = home / "config/mimeapps.list";
  const std::string ours = "[Default Applications]\nx-scheme-handler/diziri=net.kivo.dizadidoru.desktop;\n";
  struct Case {
    const char* name;
    const char* link;      // what the link at mimeapps.list holds
    const char* second;    // when set, the link it names holds this
    const char* target;    // the file it leads to, relative to the home folder
    bool there;            // the file is there
    bool written;          // else left as it is, with an error
  } cases[] = {
      {"a link to a file", "../dotfiles/mimeapps.list", nullptr, "dotfiles/mimeapps.list", true, true},
      {"a link to a link", "../dotfiles/link.list", "real/mimeapps.list", "dotfiles/real/mimeapps.list", true, true},
      {"a link whose file is missing", "../dotfiles/mimeapps.list", nullptr, "dotfiles/mimeapps.list", false, true},
      {"a link into a folder that does not exist", "../gone/deeper/mimeapps.list", nullptr, "gone/deeper/mimeapps.list",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are removed and made again each round, so no link or target of one case stays
    // into the next.
    std::filesystem::remove_all(home / "config");
    std::filesystem::remove_all(home / "dotfiles");
    std::filesystem::create_directories(home / "config");
    std::filesystem::create_directories(home / "dotfiles");
    // The link holds a relative path that resolves from config/, the link's own folder, so
    // "../dotfiles/mimeapps.list" leads to home/dotfiles/mimeapps.list.
    std::filesystem::create_symlink(c.link, list);
    // This second link resolves from dotfiles/, its own folder, so "real/mimeapps.list" leads to
    // dotfiles/real/mimeapps.list, which is the case's target.
    if (c.second) std::filesystem::create_symlink(c.second, home / "dotfiles/link.list");
    if (c.there) write_file(home / c.target, "[Default Applications]\n");
    auto result = register_url_scheme(who, "/usr/bin/kivo", "diziri", std::nullopt);
    EXPECT_TRUE(std::filesystem::is_symlink(list)) << "the link stays";
    // The link's text is unchanged, so the list was written through the link and not replaced by a
    // file.
    EXPECT_EQ(std::filesystem::read_symlink(list), c.link);
    if (c.written) {
      EXPECT_TRUE(result) << result.error();
      // The target gains the diziri default line, and a missing target is created with exactly
      // this text.
      EXPECT_EQ(read_file(home / c.target), ours);
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().find("it is left as it is"), std::string::npos) << result.error();
      // No folder is created along the path of the missing target.
      EXPECT_FALSE(std::filesystem::exists(home / "gone"));
    }
    EXPECT_TRUE(std::filesystem::exists(home / "data/applications/net.kivo.dizadidoru.desktop"));
  }
}

// set_default_application works on text alone. It replaces the key's value in place inside
// [Default Applications], or adds the line at the end of that section before its blank line. When
// the section is missing, it appends the section after a blank line. It leaves the same key in
// other sections as it is, and supplies a final line break the input lacks.
TEST(MimeappsList, DefaultGoesIntoItsSection) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  const std::string line = "x-scheme-handler/diziri=k.desktop;";
  const Case cases[] = {
      {"empty file", "", "[Default Applications]\n" + line + "\n"},
      {"other sections only", "[Added Associations]\na=b;\n", "[Added Associations]\na=b;\n\n[Default Applications]\n" + line + "\n"},
      {"section without the key, then another", "[Default Applications]\na=b;\n\n[Removed Associations]\nc=d;\n",
       "[Default Applications]\na=b;\n" + line + "\n\n[Removed Associations]\nc=d;\n"},
      {"key already there", "[Default Applications]\nx-scheme-handler/diziri=other.desktop;\n",
       "[Default Applications]\n" + line + "\n"},
      {"same key in another section stays", "[Added Associations]\nx-scheme-handler/diziri=a.desktop;\n",
       "[Added Associations]\nx-scheme-handler/diziri=a.desktop;\n\n[Default Applications]\n" + line + "\n"},
      {"no final line break", "[Default Applications]\na=b;", "[Default Applications]\na=b;\n" + line + "\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(set_default_application(c.before, "x-scheme-handler/diziri", "k.desktop"), c.after) << c.what;
}

}  // namespace
}  // namespace kivo::platform::os
