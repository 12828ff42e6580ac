#include "shells/linux/web_view_fonts.h"

#include <fontconfig/fontconfig.h>
#include <glib.h>

#include <memory>
#include <system_error>

#include "fs/private_folder.h"
#include "fs/state_file.h"
#include "platform/os/own_environment.h"

namespace kivo::platform::desktop {
namespace {

struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct ObjectSetFree {
  void operator()(FcObjectSet* o) const { FcObjectSetDestroy(o); }
};
struct FontSetFree {
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

const FcChar8* fc_text(const std::string& text) { return reinterpret_cast<const FcChar8*>(text.c_str()); }

Pattern family_pattern(const std::string& family) {
  Pattern pattern(FcPatternCreate());
  if (pattern) FcPatternAddString(pattern.get(), FC_FAMILY, fc_text(family));
  return pattern;
}

// Whether a font of `family` is installed (fontconfig compares names without case or blanks).
bool installed(FcConfig* config, const std::string& family) {
  Pattern pattern = family_pattern(family);
  std::unique_ptr<FcObjectSet, ObjectSetFree> family_only(FcObjectSetBuild(FC_FAMILY, nullptr));
  if (!pattern || !family_only) return false;
  std::unique_ptr<FcFontSet, FontSetFree> fonts(FcFontList(config, pattern.get(), family_only.get()));
  return fonts && fonts->nfont > 0;
}

// The family fontconfig gives for `generic` ("sans-serif", "monospace"); nothing without fonts.
std::optional<std::string> generic_family(FcConfig* config, const std::string& generic) {
  Pattern pattern = family_pattern(generic);
  if (!pattern) return std::nullopt;
  FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  Pattern font(FcFontMatch(config, pattern.get(), &result));
  FcChar8* family = nullptr;
  if (!font || FcPatternGetString(font.get(), FC_FAMILY, 0, &family) != FcResultMatch || !family) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(family));
}

// One of the page's lists: the names it asks for in turn, then what it ends with when none is
// installed.
struct PageList {
  std::vector<std::string> names;
  std::string ui_family;  // the page's system-ui, empty when the list has none or it is unknown
  std::string generic;
};

void add_stand_ins(FcConfig* config, const PageList& list, std::vector<FontStandIn>& out) {
  std::size_t first_installed = 0;
  while (first_installed < list.names.size() && !installed(config, list.names[first_installed])) ++first_installed;
  std::optional<std::string> family;
  if (first_installed < list.names.size()) family = list.names[first_installed];
  else if (!list.ui_family.empty() && installed(config, list.ui_family)) family = list.ui_family;
  else family = generic_family(config, list.generic);
  if (!family) return;
  for (std::size_t i = 0; i < first_installed; ++i) out.push_back({list.names[i], *family});
}

// `text` as XML character data (GLib's markup escaping is XML's).
std::string xml_text(std::string_view text) {
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

// The file fontconfig loads when FONTCONFIG_FILE does not say otherwise, found as fontconfig finds
// it (FONTCONFIG_PATH included) without loading anything.
std::optional<std::filesystem::path> system_config_file() {
  FcConfig* config = FcConfigCreate();
  if (!config) return std::nullopt;
  FcChar8* name = FcConfigGetFilename(config, nullptr);
  std::optional<std::filesystem::path> out;
  if (name) out = std::filesystem::path(reinterpret_cast<const char*>(name));
  FcStrFree(name);
  FcConfigDestroy(config);
  return out;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::weakly_canonical(a, ec) == std::filesystem::weakly_canonical(b, ec);
}

}  // namespace

std::string system_ui_family(std::string_view gtk_font_name) {
  if (gtk_font_name.empty()) return "Sans";
  return std::string(gtk_font_name.substr(0, gtk_font_name.rfind(' ')));
}

std::vector<FontStandIn> page_font_stand_ins(FcConfig* config, std::string_view ui_family) {
  std::vector<FontStandIn> out;
  add_stand_ins(config, {{"Segoe UI Variable Text", "Segoe UI"}, std::string(ui_family), "sans-serif"}, out);
  add_stand_ins(config, {{"ui-monospace", "Cascadia Code", "Consolas"}, {}, "monospace"}, out);
  return out;
}

std::string web_view_fonts_text(const std::filesystem::path& system_config, std::span<const FontStandIn> stand_ins) {
  std::string out =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<!-- The program keeps this file for its window's web view and writes it again when it differs. -->\n"
      "<fontconfig>\n"
      "  <include ignore_missing=\"yes\">" + xml_text(system_config.string()) + "</include>\n";
  // After every other rule: a lookup that starts with the missing name gets the one family.
  for (const auto& s : stand_ins) {
    out += "  <match target=\"pattern\"><test qual=\"first\" name=\"family\"><string>" + xml_text(s.name) +
           "</string></test><edit name=\"family\" mode=\"assign_replace\" binding=\"strong\"><string>" +
           xml_text(s.family) + "</string></edit></match>\n";
  }
  out += "</fontconfig>\n";
  return out;
}

std::optional<WebViewFonts> prepare_web_view_fonts(const std::filesystem::path& file) {
  auto system = system_config_file();
  if (!system || same_file(*system, file)) return std::nullopt;
  WebViewFonts fonts{file, *system};
  // The first start comes before the data folder exists. Any earlier version of the file is a
  // valid configuration until settle_web_view_fonts brings it up to date.
  if (!fs::make_private_folder(file.parent_path())) return std::nullopt;
  if (!fs::read_whole(file) && !fs::write_replacing(file, web_view_fonts_text(*system, {}))) return std::nullopt;
  os::set_own_variable("FONTCONFIG_FILE", file.string());
  return fonts;
}

void settle_web_view_fonts(const WebViewFonts& fonts, std::string_view ui_family) {
  // The program's current configuration is the file's earlier version: its rules only touch
  // lookups that start with one of the page's names, which the questions asked here never do.
  const auto text = web_view_fonts_text(fonts.system_config, page_font_stand_ins(FcConfigGetCurrent(), ui_family));
  if (fs::read_whole(fonts.file) != text) (void)fs::write_replacing(fonts.file, text);
}

}  // namespace kivo::platform::desktop
