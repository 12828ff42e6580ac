#pragma once
// The web view's own fontconfig configuration. The page asks for Windows fonts first ("Segoe UI
// Variable Text", "Segoe UI" for text; ui-monospace, "Cascadia Code", Consolas for code). Where
// they are missing, WebKit asks fontconfig for each name in turn, for every size and weight the
// page uses, and each lookup walks the whole list of fallback families the system's configuration
// adds to the name (a hundred or more on a usual desktop): most of the page's first style pass.
// This configuration includes the system's and the user's own in full and then replaces a missing
// name's list with the one family the page ends with anyway (the first of its names that is
// installed, else the desktop's interface font for the page's system-ui, else the system's
// sans-serif or monospace), so the first lookup already gives the font the page shows.
#include <fontconfig/fontconfig.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform::desktop {

// The family WebKit takes for the page's system-ui from GTK's "gtk-font-name" ("Cantarell 11"):
// the text before its last space, "Sans" when the setting is empty.
std::string system_ui_family(std::string_view gtk_font_name);

// A font name the page asks for that is not installed, and the family it ends with instead.
struct FontStandIn {
  std::string name;
  std::string family;
  bool operator==(const FontStandIn&) const = default;
};

// The page's missing font names under `config` with the family each ends with; `ui_family` is the
// desktop's interface font (empty: unknown, the page's system-ui is then left to sans-serif).
std::vector<FontStandIn> page_font_stand_ins(FcConfig* config, std::string_view ui_family);

// The configuration's text: an include of `system_config`, then one rule per stand-in.
std::string web_view_fonts_text(const std::filesystem::path& system_config, std::span<const FontStandIn> stand_ins);

// The configuration set up for the web view.
struct WebViewFonts {
  std::filesystem::path file;
  std::filesystem::path system_config;  // the configuration fontconfig would otherwise load
};

// Before the toolkit starts (while the program has one thread): writes `file` when it is not there
// yet and points FONTCONFIG_FILE at it for this program and the web view's processes (not for the
// programs it starts). Nothing when fontconfig's own configuration file cannot be found or `file`
// cannot be written.
std::optional<WebViewFonts> prepare_web_view_fonts(const std::filesystem::path& file);

// After the toolkit has started, on any thread: brings the file up to date with the fonts installed
// and the desktop's interface font (written only when it changed).
void settle_web_view_fonts(const WebViewFonts& fonts, std::string_view ui_family);

}  // namespace kivo::platform::desktop
