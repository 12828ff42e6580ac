#pragma once
// The data folder is this account's alone: it holds download links that carry tokens, cookies and
// the settings, and another account that can enter the home folder must not read them. Its folders
// are 0700 and its files 0600 whatever the umask: an umask only takes bits away, and one that takes
// the owner's own (0277, 0477) would leave files that the next start cannot read. Any thread.
#include <expected>
#include <filesystem>
#include <string>

namespace kivo::fs {

// Creates `folder` with its missing parents (those with the usual modes): a new one is made 0700,
// whatever the umask; an existing folder of this account's is closed to the others (its group and
// other bits cleared), and its owner's own bits are left as they are: a folder its owner made
// read-only stays so. Fails when it cannot be created or is no folder; a folder it may not change
// (another account's, or on a file system without Unix modes) is used as it is.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder);

// open(2) of `file` with O_CREAT, O_NOFOLLOW, O_CLOEXEC and `flags` added, left 0600 whatever the
// umask (also a file that was there). The descriptor, or -1 with errno set.
int open_private_file(const std::filesystem::path& file, int flags);

}  // namespace kivo::fs
