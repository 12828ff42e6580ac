// The web view's own fontconfig configuration: the text fontconfig reads, what it makes of the
// page's font names, and the file and variable set up for the web view.
#include "shells/linux/web_view_fonts.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/os/own_environment.h"
#include "support/temp_dir.h"

namespace kivo::platform::desktop {
namespace {

using kivo::testing::read_file;
using kivo::testing::TempDir;
using kivo::testing::write_file;

// A system configuration of its own, in a folder whose name needs quoting in XML; its one rule
// shows that it was included.
constexpr const char* kIncludedRule = R"(<?xml version="1.0"?>
<fontconfig><match target="pattern"><edit name="family" mode="append_last" binding="weak"><string>Included Marker</string></edit></match></fontconfig>
)";

std::filesystem::path system_config(const TempDir& dir) {
  const auto folder = dir / "fonts & <co> \"q\" 'a'";
  std::filesystem::create_directories(folder);
  write_file(folder / "fonts.conf", kIncludedRule);
  return folder / "fonts.conf";
}

// The families fontconfig puts in a pattern asking for `family`, each marked (s) or (w) by its
// binding, under the configuration `text`.
std::vector<std::string> families(const std::string& text, const char* family) {
  FcConfig* config = FcConfigCreate();
  EXPECT_TRUE(FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(text.c_str()), FcTrue));
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  std::vector<std::string> out;
  FcValue value;
  FcValueBinding binding;
  for (int i = 0; FcPatternGetWithBinding(pattern, FC_FAMILY, i, &value, &binding) == FcResultMatch; ++i)
    out.push_back(std::string(reinterpret_cast<const char*>(value.u.s)) + (binding == FcValueBindingWeak ? "(w)" : "(s)"));
  FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  return out;
}

TEST(WebViewFonts, SystemUiIsTheFontNameWithoutItsSize) {
  const std::pair<const char*, const char*> cases[] = {
      {"Cantarell 11", "Cantarell"}, {"Noto Sans Display 10.5", "Noto Sans Display"}, {"Ubuntu", "Ubuntu"}, {"", "Sans"}};
  for (const auto& [setting, family] : cases) EXPECT_EQ(system_ui_family(setting), family) << setting;
}

// Each name the page asks for stays first and accepts the next one as strongly as itself, so the
// first lookup ends where the page's list would; other names are left alone; the system's
// configuration still applies after the aliases.
TEST(WebViewFonts, EachPageFontAcceptsTheNextOneAndTheSystemConfigurationStillApplies) {
  TempDir dir;
  const auto text = web_view_fonts_text(system_config(dir), "Brand & Co");
  EXPECT_NE(text.find("Brand &amp; Co"), std::string::npos);
  EXPECT_EQ(text.find("<co>"), std::string::npos) << "the path is quoted";
  using List = std::vector<std::string>;
  EXPECT_EQ(families(text, "Segoe UI Variable Text"),
            (List{"Segoe UI Variable Text(s)", "Segoe UI(s)", "Brand & Co(s)", "Included Marker(w)"}));
  EXPECT_EQ(families(text, "Segoe UI"), (List{"Segoe UI(s)", "Brand & Co(s)", "Included Marker(w)"}));
  EXPECT_EQ(families(text, "ui-monospace"),
            (List{"ui-monospace(s)", "Cascadia Code(s)", "Consolas(s)", "monospace(s)", "Included Marker(w)"}));
  EXPECT_EQ(families(text, "Consolas"), (List{"Consolas(s)", "monospace(s)", "Included Marker(w)"}));
  EXPECT_EQ(families(text, "Arial"), (List{"Arial(s)", "Included Marker(w)"}));
  // Without the desktop's interface font the text fonts are left as they are.
  EXPECT_EQ(families(web_view_fonts_text(system_config(dir), ""), "Segoe UI"), (List{"Segoe UI(s)", "Included Marker(w)"}));
}

// The file is written, FONTCONFIG_FILE points at it for this program only (children get the
// configuration it had), the desktop's font is brought in later, and a start that already finds
// its own file named there leaves it (it would include itself).
TEST(WebViewFonts, PrepareSetsTheFileForThisProgramAndSettleBringsInTheDesktopFont) {
  TempDir dir;
  const auto system = system_config(dir);
  ::setenv("FONTCONFIG_FILE", system.c_str(), 1);
  write_file(dir / "a file", "");
  EXPECT_FALSE(prepare_web_view_fonts(dir / "a file" / "fonts.conf")) << "a file that cannot be written";
  EXPECT_STREQ(std::getenv("FONTCONFIG_FILE"), system.c_str());

  const auto file = dir / "webview-fonts.conf";
  auto fonts = prepare_web_view_fonts(file);
  ASSERT_TRUE(fonts);
  EXPECT_EQ(fonts->system_config, system);
  EXPECT_EQ(read_file(file), web_view_fonts_text(system, ""));
  EXPECT_STREQ(std::getenv("FONTCONFIG_FILE"), file.c_str());
  bool restored = false;
  for (const auto& v : os::own_variables()) restored = restored || (v.name == "FONTCONFIG_FILE" && v.before == system.string());
  EXPECT_TRUE(restored) << "children get the configuration the program was given";

  settle_web_view_fonts(*fonts, "Cantarell");
  EXPECT_EQ(read_file(file), web_view_fonts_text(system, "Cantarell"));
  EXPECT_EQ(families(read_file(file), "Segoe UI"), (std::vector<std::string>{"Segoe UI(s)", "Cantarell(s)", "Included Marker(w)"}));

  EXPECT_FALSE(prepare_web_view_fonts(file));
  ::unsetenv("FONTCONFIG_FILE");
}

}  // namespace
}  // namespace kivo::platform::desktop
