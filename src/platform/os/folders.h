#pragma once
// The user's folders as the XDG base-directory and user-dirs rules give them. Any thread.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform::os {

// $XDG_DATA_HOME, else $HOME/.local/share; an error when neither can be resolved.
std::expected<std::filesystem::path, std::string> user_data_root();
// $XDG_CONFIG_HOME, else $HOME/.config.
std::expected<std::filesystem::path, std::string> user_config_root();
// The user's Downloads folder: XDG_DOWNLOAD_DIR from user-dirs.dirs, else $HOME/Downloads.
std::optional<std::filesystem::path> downloads_folder();

// The folder of the files installed with the program: <prefix>/share/<package> beside the
// installed <prefix>/bin/<program>, else the program's own folder (a build tree); nothing when
// the program's path cannot be read.
std::optional<std::filesystem::path> resource_folder(std::string_view package);

}  // namespace kivo::platform::os
