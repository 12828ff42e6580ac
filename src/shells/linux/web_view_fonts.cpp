#include "shells/linux/web_view_fonts.h"

#include <fontconfig/fontconfig.h>

#include <system_error>

#include "fs/state_file.h"
#include "platform/os/own_environment.h"

namespace kivo::platform::desktop {
namespace {

// The page's list for code, each name with the one the page tries after it, in the page's order so
// that each rule also sees the name the rule before it added; it ends at monospace.
struct Fallback {
  const char* name;
  const char* next;
};
constexpr Fallback kCodeFonts[] = {{"ui-monospace", "Cascadia Code"}, {"Cascadia Code", "Consolas"}, {"Consolas", "monospace"}};

std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// binding "same": the name accepted is as strong as the name asked for, so WebKit takes the match
// as that family's and does not go on down the page's list.
void add_alias(std::string& out, std::string_view name, std::string_view next) {
  out += "  <alias binding=\"same\"><family>" + xml_text(name) + "</family><accept><family>" + xml_text(next) +
         "</family></accept></alias>\n";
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

std::string web_view_fonts_text(const std::filesystem::path& system_config, std::string_view ui_family) {
  std::string out =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<!-- The program keeps this file for its window's web view and writes it again when it differs. -->\n"
      "<fontconfig>\n";
  if (!ui_family.empty()) {  // the list for text, which ends at the page's system-ui
    add_alias(out, "Segoe UI Variable Text", "Segoe UI");
    add_alias(out, "Segoe UI", ui_family);
  }
  for (const auto& f : kCodeFonts) add_alias(out, f.name, f.next);
  out += "  <include ignore_missing=\"yes\">" + xml_text(system_config.string()) + "</include>\n</fontconfig>\n";
  return out;
}

std::optional<WebViewFonts> prepare_web_view_fonts(const std::filesystem::path& file) {
  auto system = system_config_file();
  if (!system || same_file(*system, file)) return std::nullopt;
  WebViewFonts fonts{file, *system};
  // The first start comes before the data folder exists. Any earlier version of the file is a
  // valid configuration until settle_web_view_fonts brings it up to date.
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (!fs::read_whole(file) && !fs::write_replacing(file, web_view_fonts_text(*system, {}))) return std::nullopt;
  os::set_own_variable("FONTCONFIG_FILE", file.string());
  return fonts;
}

void settle_web_view_fonts(const WebViewFonts& fonts, std::string_view ui_family) {
  const auto text = web_view_fonts_text(fonts.system_config, ui_family);
  if (fs::read_whole(fonts.file) != text) (void)fs::write_replacing(fonts.file, text);
}

}  // namespace kivo::platform::desktop
