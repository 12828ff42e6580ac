/*
 * Writes the program's XDG desktop files and its default-handler line. `entry` builds the shared
 * [Desktop Entry] text, and the autostart and URL-handler variants add their Exec arguments and
 * keys. Every write here goes through write_file_replacing, so a reader sees either the old file
 * or the new one whole. register_url_scheme chains the handler file, the mimeapps.list default and
 * an optional icon. The mimeapps.list default is set through set_default_in_mimeapps, which finds
 * the real file, and set_default_application, which only edits text. Folder roots come from
 * user_data_root and user_config_root.
 */
#include "platform/os/desktop_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/os/file_io.h"
#include "platform/os/folders.h"
#include "platform/os/process.h"

namespace kivo::platform::os {
namespace {

// Gives the system's text followed by the number, as in "Permission denied (os error 13)".
std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

std::string os_error(const std::error_code& ec) {
  // Only errno-based categories get that form; an error of any other category keeps its own
  // message.
  return ec.category() == std::generic_category() || ec.category() == std::system_category() ? os_error(ec.value())
                                                                                             : ec.message();
}

// A desktop file, mimeapps.list or an icon; far larger than any of them is taken as unreadable.
std::optional<std::string> read_text(const std::filesystem::path& file) {
  // Any failure, including a file over the 64 MiB limit, becomes nullopt; read_file's reason is
  // dropped.
  auto text = read_file(file, 64u << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Where the link at `link` leads: the name at the end of its chain of links, which need not exist.
std::expected<std::filesystem::path, std::string> follow_links(const std::filesystem::path& link) {
  std::filesystem::path at = link;
  for (int hops = 0; hops < 40; ++hops) {  // as many as the kernel follows
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      // A missing name ends the chain as found, so a dangling link still yields the place where
      // the file would be created.
      if (errno == ENOENT) return at;
      return std::unexpected(os_error(errno));
    }
    if (!S_ISLNK(st.st_mode)) return at;
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(at, ec);
    if (ec) return std::unexpected(os_error(ec));
    // The target is joined without normalizing: a link .config/mimeapps.list leading to
    // ../dots/m.list gives .config/../dots/m.list.
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  // Passing 40 hops is reported as a loop of links, with ELOOP's text.
  return std::unexpected(os_error(ELOOP));
}

// Makes `desktop_id` the default for `mime` in the user's mimeapps.list, keeping every other line
// and the file's mode. A link there is followed (a user may keep the file among their dotfiles)
// and stays; one that leads into a folder that does not exist is left as it is (the dotfiles may
// be somewhere not at hand), as is a file that is there but cannot be read: written back with only
// the program's line, it would lose the user's own default applications.
std::expected<void, std::string> set_default_in_mimeapps(const std::filesystem::path& list, std::string_view mime,
                                                         std::string_view desktop_id) {
  std::error_code ec;
  std::filesystem::path file = list;
  // An error from is_symlink counts as no link, so `file` stays `list`.
  if (std::filesystem::is_symlink(list, ec)) {
    auto target = follow_links(list);
    if (!target)
      return std::unexpected(list.string() + " could not be followed (" + target.error() + "); it is left as it is");
    file = std::move(*target);
    struct stat folder {};
    if (::stat(file.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
      return std::unexpected(list.string() + " is a link into " + file.parent_path().string() +
                             ", which is no folder at hand; it is left as it is");
  }
  struct stat st {};
  // A missing file is fine and starts from empty text; any other stat failure leaves the file
  // untouched.
  const bool there = ::stat(file.c_str(), &st) == 0;
  if (!there && errno != ENOENT)
    return std::unexpected(file.string() + " could not be read (" + os_error(errno) + "); it is left as it is");
  std::string old;
  if (there) {
    // Never opened when it is no regular file: a FIFO would hold the reader.
    if (!S_ISREG(st.st_mode)) return std::unexpected(file.string() + " is no regular file; it is left as it is");
    auto text = read_file(file, 64u << 20);
    if (!text) return std::unexpected(file.string() + " could not be read (" + text.error() + "); it is left as it is");
    old = std::move(*text);
  }
  const std::string updated = set_default_application(old, mime, desktop_id);
  // When the default is already set, nothing is written.
  if (updated == old) return {};
  // The kept mode includes setuid, setgid and sticky bits; a new file gets 0644 less the umask.
  return write_file_replacing(file, updated, there ? std::optional<mode_t>(st.st_mode & 07777) : std::nullopt);
}

// Exec is quoted first and then escaped, so a backslash in the path ends up doubled twice: a\b
// becomes "a\\\\b". `extra` is appended as given and must end with a line feed.
std::string entry(const DesktopIdentity& who, std::string_view exec, std::string_view extra) {
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + escape_desktop_value(who.name) + "\n";
  text += "Exec=" + escape_desktop_value(exec) + "\n";
  text += "Icon=" + escape_desktop_value(who.app_id) + "\n";
  text += "Terminal=false\n";
  text += extra;
  return text;
}

}  // namespace

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code ec;
  // Relies on Linux's /proc; the returned path is wherever the link leads.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error(ec));
  return path;
}

std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // For example 50%$x becomes "50%%\$x".
    if (c == '%') out += '%';  // a lone % would start a field code
    out += c;
  }
  return out + "\"";
}

// Other control characters and all non-ASCII bytes pass through unchanged.
std::string escape_desktop_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string autostart_entry(const DesktopIdentity& who, const std::filesystem::path& program) {
  return entry(who, quote_exec_argument(program.string()) + " --minimized", "X-GNOME-Autostart-enabled=true\n");
}

std::string url_handler_entry(const DesktopIdentity& who, const std::filesystem::path& program,
                              std::string_view scheme) {
  // %u is the field code the desktop replaces with the opened URL.
  return entry(who, quote_exec_argument(program.string()) + " %u",
               "NoDisplay=true\nMimeType=x-scheme-handler/" + std::string(scheme) + ";\n");
}

std::expected<std::filesystem::path, std::string> autostart_file(const DesktopIdentity& who) {
  auto config = user_config_root();
  if (!config) return std::unexpected(config.error());
  // For app id "x" this gives <config>/autostart/x.desktop.
  return *config / "autostart" / (who.app_id + ".desktop");
}

bool autostart_enabled(const DesktopIdentity& who) {
  auto file = autostart_file(who);
  if (!file) return false;
  std::error_code ec;
  // is_regular_file follows links, so a link to a regular file counts as present.
  if (!std::filesystem::is_regular_file(*file, ec)) return false;
  auto text = read_text(*file);
  if (!text) return false;
  std::istringstream lines(*text);
  std::string line;
  // Only an exact "Hidden=true" line, in any section, disables autostart; "Hidden = true" does
  // not.
  while (std::getline(lines, line))
    if (line == "Hidden=true") return false;
  return true;
}

std::expected<void, std::string> apply_autostart(const DesktopIdentity& who, bool enable,
                                                 const std::filesystem::path& program) {
  auto file = autostart_file(who);
  if (!file) return std::unexpected(file.error());
  if (enable) return write_file_replacing(*file, autostart_entry(who, program));
  if (::unlink(file->c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  return {};
}

std::string set_default_application(std::string_view text, std::string_view mime, std::string_view desktop_id) {
  const std::string section = "[Default Applications]";
  const std::string key = std::string(mime) + "=";
  const std::string line_to_set = key + std::string(desktop_id) + ";";
  std::vector<std::string> lines;
  // getline drops each line feed; a last line without one is kept and gets one on output.
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  // The key goes after the last non-empty line of the section.
  bool in_section = false, found_section = false, done = false;
  std::size_t insert_at = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    // Any line starting with [ switches section. If the header appears twice, insert_at ends after
    // the later copy's last entry.
    if (line.starts_with("[")) {
      in_section = line == section;
      if (in_section) {
        found_section = true;
        insert_at = i + 1;
      }
      continue;
    }
    // Because the key includes '=', x-scheme-handler/a= never matches x-scheme-handler/ab=. Every
    // matching line, including duplicates, gets the new value.
    if (in_section && line.starts_with(key)) {
      lines[i] = line_to_set;
      done = true;
    } else if (in_section && !line.empty()) {
      // Blank lines don't move insert_at. For example, with "[Default Applications]", "a=x;", ""
      // the key goes at index 2, before the blank line.
      insert_at = i + 1;
    }
  }
  if (!done) {
    if (found_section) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_at), line_to_set);
    } else {
      // A blank line separates the new section from earlier text.
      if (!lines.empty() && !lines.back().empty()) lines.push_back("");
      lines.push_back(section);
      lines.push_back(line_to_set);
    }
  }
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

std::expected<void, std::string> register_url_scheme(const DesktopIdentity& who, const std::filesystem::path& program,
                                                     std::string_view scheme,
                                                     std::optional<std::string_view> icon_png) {
  std::optional<std::string> first_error;
  // Only the first failure is kept; later steps still run.
  auto note = [&](const std::expected<void, std::string>& step) {
    if (!step && !first_error) first_error = step.error();
  };
  auto data = user_data_root();
  auto config = user_config_root();
  // Both roots are looked up before either is checked, and nothing is written when either is
  // missing.
  if (!data) return std::unexpected(data.error());
  if (!config) return std::unexpected(config.error());

  const std::string desktop_id = who.app_id + ".desktop";
  note(write_file_replacing(*data / "applications" / desktop_id, url_handler_entry(who, program, scheme)));

  note(set_default_in_mimeapps(*config / "mimeapps.list", "x-scheme-handler/" + std::string(scheme), desktop_id));

  if (icon_png) {
    const auto icon = *data / "icons" / "hicolor" / "256x256" / "apps" / (who.app_id + ".png");
    // A missing or unreadable icon compares unequal and is written; an identical one is left
    // alone.
    if (read_text(icon) != std::string(*icon_png)) note(write_file_replacing(icon, *icon_png));
  }
  if (first_error) return std::unexpected(*first_error);
  return {};
}

std::expected<void, std::string> write_file_replacing(const std::filesystem::path& file, std::string_view bytes,
                                                     std::optional<mode_t> mode) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(os_error(ec));
  const auto temporary = file.string() + ".tmp";
  // The fixed ".tmp" name is created or truncated, so a leftover from an earlier run is reused.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error(errno));
  // fchmod sets the kept mode exactly, unaffected by the umask. errno is saved before close can
  // overwrite it.
  const bool written = (!mode || ::fchmod(fd, *mode) == 0) && write_all(fd, bytes);
  const int write_errno = errno;
  if (::close(fd) != 0 || !written) {
    ::unlink(temporary.c_str());
    // When the write succeeded but close failed, the error is reported as EIO.
    return std::unexpected(os_error(written ? EIO : write_errno));
  }
  // rename replaces the entry at `file` in one step, and a link there is replaced rather than
  // followed. This is why set_default_in_mimeapps resolves links first.
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int rename_errno = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(os_error(rename_errno));
  }
  return {};
}

}  // namespace kivo::platform::os
