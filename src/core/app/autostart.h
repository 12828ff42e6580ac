#pragma once
// Starting with the user's session (hidden, with --minimized) and the diziri:// URL scheme, as
// the desktop files of the running program. Main context.
#include <expected>
#include <string>

#include "settings/settings.h"

namespace kivo::app {

// Whether the program starts with the session.
bool autostart_enabled();
// Starts with the session from now on (for the program at its current path), or no longer.
std::expected<void, std::string> apply_autostart(bool enable);
// The first-run rule of start-up: the first start turns autostart on and records that in the
// settings (saved to `settings_path`); later starts only refresh an entry that is there, so a
// moved program keeps starting and a user's "off" stays off. Errors are ignored.
void first_run_autostart(settings::Settings& settings, const std::filesystem::path& settings_path);
// Makes the running program the handler of diziri:// links; an error is only written to stderr.
void register_url_scheme();

}  // namespace kivo::app
