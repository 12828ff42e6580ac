/*
 * Wraps the platform's desktop-entry functions with the program's fixed identity of app id and
 * product name, and supplies the current executable path wherever an entry must name the program.
 */
#include "app/autostart.h"

#include <cstdio>

#include "app/page_assets.h"
#include "kivo_version.h"
#include "platform/os/desktop_entry.h"

namespace kivo::app {
namespace {

platform::os::DesktopIdentity identity() { return {.app_id = kAppId, .name = kProductName}; }

}  // namespace

bool autostart_enabled() { return platform::os::autostart_enabled(identity()); }

std::expected<void, std::string> apply_autostart(bool enable) {
  std::filesystem::path program;
  // Only enabling needs the path; disabling passes an empty one and never looks the executable up.
  if (enable) {
    auto exe = platform::os::executable_path();
    if (!exe) return std::unexpected(exe.error());
    program = *exe;
  }
  return platform::os::apply_autostart(identity(), enable, program);
}

void first_run_autostart(settings::Settings& settings, const std::filesystem::path& settings_path) {
  // On later starts, an existing entry is rewritten to point at the program's current path; a
  // missing entry is left missing.
  if (settings.autostartInitialized) {
    if (autostart_enabled()) (void)apply_autostart(true);
    return;
  }
  settings.autostartInitialized = true;
  (void)apply_autostart(true);
  (void)settings::save_settings_file(settings, settings_path);
}

void register_url_scheme() {
  auto exe = platform::os::executable_path();
  if (!exe) return;
  if (auto registered = platform::os::register_url_scheme(identity(), *exe, "diziri", icon_png("128x128@2x.png"));
      !registered)
    std::fprintf(stderr, "%s could not be made the handler of diziri:// links: %s\n", kProductName,
                 registered.error().c_str());
}

}  // namespace kivo::app
