#pragma once
// The data folder is this account's alone: it holds download links that carry tokens, cookies and
// the settings, and another account that can enter the home folder must not read them. Any thread.
#include <expected>
#include <filesystem>
#include <string>

namespace kivo::fs {

// Creates `folder` with its missing parents (those with the usual modes) and leaves it 0700,
// whatever the umask: a new one is made so, an existing folder of this account's is tightened.
// Fails when it cannot be created or is no folder; a folder it may not change (another account's,
// or on a file system without Unix modes) is used as it is.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder);

}  // namespace kivo::fs
