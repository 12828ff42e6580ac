#pragma once
// The web view's own fontconfig configuration. The page asks for Windows fonts first ("Segoe UI
// Variable Text", "Segoe UI" for text; ui-monospace, "Cascadia Code", Consolas for code). Where
// they are missing, WebKit asks fontconfig for each name in turn, for every size and weight the
// page uses, before it reaches the family the desktop has, and each lookup runs the whole system
// configuration: most of the page's first layout. This configuration makes each of those names
// accept the family the page falls back to (the desktop's interface font, which is what the page's
// system-ui stands for, and monospace), so the first lookup already gives the font the page ends
// with. A name asked for stays first, so a machine that has the Windows fonts still uses them, and
// the system's and the user's own configuration is included after these rules and applies in full.
// Main thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform::desktop {

// The family WebKit takes for the page's system-ui from GTK's "gtk-font-name" ("Cantarell 11"):
// the text before its last space, "Sans" when the setting is empty.
std::string system_ui_family(std::string_view gtk_font_name);

// The configuration's text: the aliases, then an include of `system_config`. Without `ui_family`
// only the code fonts are aliased.
std::string web_view_fonts_text(const std::filesystem::path& system_config, std::string_view ui_family);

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

// After the toolkit has started and before the web view's processes do: brings the file up to date
// with the desktop's interface font (written only when it changed).
void settle_web_view_fonts(const WebViewFonts& fonts, std::string_view ui_family);

}  // namespace kivo::platform::desktop
