#pragma once
// The user's folders as the XDG base-directory and user-dirs rules give them. Any thread.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kivo::platform::os {

// $XDG_DATA_HOME, else $HOME/.local/share; an error when neither can be resolved.
std::expected<std::filesystem::path, std::string> user_data_root();
// $XDG_CONFIG_HOME, else $HOME/.config.
std::expected<std::filesystem::path, std::string> user_config_root();
// The user's Downloads folder: XDG_DOWNLOAD_DIR from user-dirs.dirs, else $HOME/Downloads.
std::optional<std::filesystem::path> downloads_folder();

}  // namespace kivo::platform::os
