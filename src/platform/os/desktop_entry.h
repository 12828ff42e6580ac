#pragma once
// The program's place in the desktop, as XDG desktop files: starting with the session
// ($XDG_CONFIG_HOME/autostart/<id>.desktop, started hidden with --minimized) and handling a URL
// scheme ($XDG_DATA_HOME/applications/<id>.desktop, made the scheme's default handler in
// $XDG_CONFIG_HOME/mimeapps.list). Files are written to "<name>.tmp" and renamed into place.
// Errors are the system's own description ("Permission denied (os error 13)"). Any thread.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform::os {

// Who the program is in the desktop files.
struct DesktopIdentity {
  std::string app_id;  // the file name without ".desktop", and the icon's name
  std::string name;    // Name=
};

// The running program's own file.
std::expected<std::filesystem::path, std::string> executable_path();

// One Exec argument in double quotes, with ", `, $ and \ escaped and % doubled.
std::string quote_exec_argument(std::string_view argument);
// A string value as written in a desktop file: \ doubled, line feed, tab and CR as \n \t \r.
std::string escape_desktop_value(std::string_view value);

// The autostart entry's text for `program`.
std::string autostart_entry(const DesktopIdentity& who, const std::filesystem::path& program);
// The scheme handler's text for `program` and `scheme` ("diziri").
std::string url_handler_entry(const DesktopIdentity& who, const std::filesystem::path& program,
                              std::string_view scheme);

std::expected<std::filesystem::path, std::string> autostart_file(const DesktopIdentity& who);
// The autostart entry exists as a readable regular file and is not marked Hidden=true.
bool autostart_enabled(const DesktopIdentity& who);
// Writes the entry for `program` (enable) or removes it (disable; a missing entry is fine).
std::expected<void, std::string> apply_autostart(const DesktopIdentity& who, bool enable,
                                                 const std::filesystem::path& program);

// Writes the scheme handler for `program`, makes it the scheme's default in mimeapps.list (other
// lines and the file's mode kept; a mimeapps.list that is there but cannot be read is left alone,
// and named in the error) and, when `icon_png` is given, installs the icon under the app id in the
// user's hicolor theme. Each step is tried even when an earlier one failed; the first error is
// given.
std::expected<void, std::string> register_url_scheme(const DesktopIdentity& who, const std::filesystem::path& program,
                                                     std::string_view scheme,
                                                     std::optional<std::string_view> icon_png);

// `text` of mimeapps.list with "<mime>=<desktop id>;" as the default in [Default Applications]
// (an earlier value of that key replaced, the section added when missing).
std::string set_default_application(std::string_view text, std::string_view mime, std::string_view desktop_id);

// Writes `bytes` to "<file>.tmp" and renames it over `file`, creating the parent folders. The file
// gets `mode` when one is given (that of a file it replaces), else 0644 as the umask leaves it.
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& file, std::string_view bytes,
                                                     std::optional<mode_t> mode = std::nullopt);

}  // namespace kivo::platform::os
