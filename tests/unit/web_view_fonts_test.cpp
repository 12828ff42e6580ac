// The web view's own fontconfig configuration: which of the page's font names stand in for which
// family, what fontconfig makes of the text, and the file and variable set up for the web view.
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

const std::filesystem::path kDejaVu = "/usr/share/fonts/truetype/dejavu";

// A configuration of the test's own over three DejaVu fonts. sans-serif and monospace prefer the
// Sans and the Mono; `renamed`, when given, is the name the Serif is installed under.
FcConfig* config_with_fonts(const TempDir& dir, const std::string& renamed = {}) {
  std::string text = R"(<?xml version="1.0"?><fontconfig>
    <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>
    <alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>)";
  if (!renamed.empty()) {
    text += R"(<match target="scan"><test name="family"><string>DejaVu Serif</string></test>
      <edit name="family" mode="assign"><string>)" + renamed + "</string></edit></match>";
  }
  text += "<cachedir>" + (dir / "cache").string() + "</cachedir></fontconfig>";
  FcConfig* config = FcConfigCreate();
  EXPECT_TRUE(FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(text.c_str()), FcTrue));
  for (const char* file : {"DejaVuSans.ttf", "DejaVuSansMono.ttf", "DejaVuSerif.ttf"})
    EXPECT_TRUE(FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>((kDejaVu / file).c_str())));
  return config;
}

TEST(WebViewFonts, SystemUiIsTheFontNameWithoutItsSize) {
  const std::pair<const char*, const char*> cases[] = {
      {"Cantarell 11", "Cantarell"}, {"Noto Sans Display 10.5", "Noto Sans Display"}, {"Ubuntu", "Ubuntu"}, {"", "Sans"}};
  for (const auto& [setting, family] : cases) EXPECT_EQ(system_ui_family(setting), family) << setting;
}

// Each missing name stands in for the family the page's list ends with: the first of its names
// that is installed, else the desktop's interface font when installed, else the generic family.
TEST(WebViewFonts, MissingNamesStandInForTheFamilyTheListEndsWith) {
  if (!std::filesystem::exists(kDejaVu / "DejaVuSerif.ttf")) GTEST_SKIP() << "the DejaVu fonts are not installed";
  using List = std::vector<FontStandIn>;
  const List mono{{"ui-monospace", "DejaVu Sans Mono"}, {"Cascadia Code", "DejaVu Sans Mono"}, {"Consolas", "DejaVu Sans Mono"}};
  auto with = [&mono](List text) {
    text.insert(text.end(), mono.begin(), mono.end());
    return text;
  };
  struct Case {
    const char* what;
    std::string renamed;
    std::string ui_family;
    List expected;
  };
  const Case cases[] = {
      {"the interface font installed", "", "DejaVu Serif",
       with({{"Segoe UI Variable Text", "DejaVu Serif"}, {"Segoe UI", "DejaVu Serif"}})},
      {"the interface font missing", "", "Cantarell",
       with({{"Segoe UI Variable Text", "DejaVu Sans"}, {"Segoe UI", "DejaVu Sans"}})},
      {"no interface font known", "", "", with({{"Segoe UI Variable Text", "DejaVu Sans"}, {"Segoe UI", "DejaVu Sans"}})},
      {"a font named in the case of another", "", "dejavu serif",
       with({{"Segoe UI Variable Text", "dejavu serif"}, {"Segoe UI", "dejavu serif"}})},
      {"Segoe UI installed", "Segoe UI", "Cantarell", with({{"Segoe UI Variable Text", "Segoe UI"}})},
      {"the first name installed", "Segoe UI Variable Text", "Cantarell", mono},
      {"Consolas installed", "Consolas", "",
       {{"Segoe UI Variable Text", "DejaVu Sans"}, {"Segoe UI", "DejaVu Sans"}, {"ui-monospace", "Consolas"},
        {"Cascadia Code", "Consolas"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FcConfig* config = config_with_fonts(dir, c.renamed);
    EXPECT_EQ(page_font_stand_ins(config, c.ui_family), c.expected) << c.what;
    FcConfigDestroy(config);
  }
}

TEST(WebViewFonts, WithoutAnyFontNothingStandsIn) {
  FcConfig* config = FcConfigCreate();
  EXPECT_TRUE(page_font_stand_ins(config, "Cantarell").empty());
  FcConfigDestroy(config);
}

// A system configuration of its own, in a folder whose name needs quoting in XML; its rule adds
// a long list of fallbacks to every lookup, as a desktop's configuration does.
constexpr const char* kIncludedRule = R"(<?xml version="1.0"?>
<fontconfig><match target="pattern"><edit name="family" mode="append_last" binding="weak"><string>Fallback One</string><string>Fallback Two</string></edit></match></fontconfig>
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

// A lookup that starts with a stand-in's name ends with its family alone, after the system's
// rules; every other lookup is left to the system's configuration.
TEST(WebViewFonts, AStandInsLookupIsItsFamilyAloneAndOtherLookupsAreTheSystems) {
  TempDir dir;
  const FontStandIn stand_ins[] = {{"Segoe UI", "Brand & Co"}, {"Consolas", "Mono Face"}};
  const auto text = web_view_fonts_text(system_config(dir), stand_ins);
  EXPECT_NE(text.find("Brand &amp; Co"), std::string::npos);
  EXPECT_EQ(text.find("<co>"), std::string::npos) << "the path is quoted";
  using List = std::vector<std::string>;
  EXPECT_EQ(families(text, "Segoe UI"), (List{"Brand & Co(s)"}));
  EXPECT_EQ(families(text, "segoe ui"), (List{"Brand & Co(s)"})) << "fontconfig compares names without case";
  EXPECT_EQ(families(text, "Consolas"), (List{"Mono Face(s)"}));
  EXPECT_EQ(families(text, "Arial"), (List{"Arial(s)", "Fallback One(w)", "Fallback Two(w)"}));
  EXPECT_EQ(families(web_view_fonts_text(system_config(dir), {}), "Segoe UI"),
            (List{"Segoe UI(s)", "Fallback One(w)", "Fallback Two(w)"}));
}

// The file is written, FONTCONFIG_FILE points at it for this program only (children get the
// configuration it had), the stand-ins are brought in later, and a start that already finds its
// own file named there leaves it (it would include itself).
TEST(WebViewFonts, PrepareSetsTheFileForThisProgramAndSettleBringsInTheStandIns) {
  if (!std::filesystem::exists(kDejaVu / "DejaVuSans.ttf")) GTEST_SKIP() << "the DejaVu fonts are not installed";
  TempDir dir;
  const auto system = dir / "system.conf";
  write_file(system, "<?xml version=\"1.0\"?><fontconfig><dir>" + kDejaVu.string() + "</dir><cachedir>" +
                         (dir / "cache").string() +
                         "</cachedir><alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer>"
                         "</alias></fontconfig>\n");
  ::setenv("FONTCONFIG_FILE", system.c_str(), 1);
  write_file(dir / "a file", "");
  EXPECT_FALSE(prepare_web_view_fonts(dir / "a file" / "fonts.conf")) << "a file that cannot be written";
  EXPECT_STREQ(std::getenv("FONTCONFIG_FILE"), system.c_str());

  const auto file = dir / "webview-fonts.conf";
  auto fonts = prepare_web_view_fonts(file);
  ASSERT_TRUE(fonts);
  EXPECT_EQ(fonts->system_config, system);
  EXPECT_EQ(read_file(file), web_view_fonts_text(system, {}));
  EXPECT_STREQ(std::getenv("FONTCONFIG_FILE"), file.c_str());
  bool restored = false;
  for (const auto& v : os::own_variables()) restored = restored || (v.name == "FONTCONFIG_FILE" && v.before == system.string());
  EXPECT_TRUE(restored) << "children get the configuration the program was given";

  settle_web_view_fonts(*fonts, "Cantarell");
  const auto text = read_file(file);
  EXPECT_EQ(families(text, "Segoe UI"), (std::vector<std::string>{"DejaVu Sans(s)"})) << text;
  EXPECT_EQ(families(text, "Cascadia Code").size(), 1u) << text;

  EXPECT_FALSE(prepare_web_view_fonts(file));
  ::unsetenv("FONTCONFIG_FILE");
}

}  // namespace
}  // namespace kivo::platform::desktop
