#pragma once
// Installing a tool package (a ZIP archive whose digest was already checked) into the tools
// folder. Both forms stage everything under other names first and touch the installed tool only
// at the end. Entries that would leave their folder and symbolic links are never written; file
// modes come from the package (never beyond rwxr-xr-x), and the listed programs are always
// executable. Blocking; called only under the setup lock.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::tools {

// File form: takes the first regular file of each listed name (ASCII case ignored, wherever it
// lies in the archive) to <tools>/<name>.new; once all are staged, moves each installed <name>
// aside as <name>.old-<ms> and renames the new copy into place.
std::expected<void, std::string> install_file_package(const std::filesystem::path& package,
                                                      const std::filesystem::path& tools_dir,
                                                      const std::vector<std::string>& files);

// Folder form: unpacks the whole archive into <tools>/<folder>.new, checks that every listed path
// exists there, then replaces <tools>/<folder> with it.
std::expected<void, std::string> install_dir_package(const std::filesystem::path& package,
                                                     const std::filesystem::path& tools_dir, const std::string& folder,
                                                     const std::vector<std::string>& paths);

// `mode` with execute bits for the owner and for whoever may read it.
mode_t with_execute_bits(mode_t mode);

// Gives a program found in the tools folder the execute bits it lacks (a regular file only; a link
// is left alone). The error names the file.
std::expected<void, std::string> ensure_executable(const std::filesystem::path& program);

// An entry's name as a relative path ("a/b", "\" read as "/") when it stays inside the folder it
// is unpacked into; nothing for an absolute path, a drive, a ".." that leaves the folder, or a name
// that names the folder itself.
std::optional<std::string> safe_entry_name(std::string_view name);

}  // namespace kivo::tools
