/*
 * Finds the user's folders by the XDG rules: data and config roots come from their variables or
 * from HOME, and downloads from user-dirs.dirs. Resources are located next to the running
 * executable, and env_path is the single check on environment values.
 */
#include "platform/os/folders.h"

#include <cstdlib>
#include <sstream>

#include "platform/os/file_io.h"

namespace kivo::platform::os {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one are treated alike.
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // relative values are ignored by the XDG rules
  return p;
}

// One value of user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::optional<std::filesystem::path> user_dir(const std::filesystem::path& config, const std::string& key,
                                              const std::filesystem::path& home) {
  // A missing or unreadable file reads as empty, so no key is found.
  std::istringstream in(read_file(config / "user-dirs.dirs", 1u << 20).value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key + "=")) continue;
    std::string v = line.substr(key.size() + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // "$HOME/Downloads" gives home/Downloads; relative_path drops the leading slash so the join
    // keeps home.
    if (v.starts_with("$HOME")) return home / std::filesystem::path(v.substr(5)).relative_path();
    // Relative values and other variables are skipped, so a later line of the key may still match.
    if (!v.empty() && v.front() == '/') return std::filesystem::path(v);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_data_root() {
  if (auto p = env_path("XDG_DATA_HOME")) return *p;
  if (auto home = env_path("HOME")) return *home / ".local" / "share";
  return std::unexpected("The user's data folder could not be found (HOME is not set).");
}

std::expected<std::filesystem::path, std::string> user_config_root() {
  if (auto p = env_path("XDG_CONFIG_HOME")) return *p;
  if (auto home = env_path("HOME")) return *home / ".config";
  return std::unexpected("The user's config folder could not be found (HOME is not set).");
}

std::optional<std::filesystem::path> downloads_folder() {
  auto home = env_path("HOME");
  if (!home) return std::nullopt;
  if (auto config = user_config_root())
    if (auto dir = user_dir(*config, "XDG_DOWNLOAD_DIR", *home)) return dir;
  // Falls back to ~/Downloads without checking that it exists.
  return *home / "Downloads";
}

std::optional<std::filesystem::path> resource_folder(std::string_view package) {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty()) return std::nullopt;
  const auto bin = program.parent_path();
  // For /usr/bin/kivo this is /usr/share/<package>; otherwise the executable's own folder is used.
  auto installed = bin.parent_path() / "share" / package;
  if (std::filesystem::is_directory(installed, ec)) return installed;
  return bin;
}

}  // namespace kivo::platform::os
