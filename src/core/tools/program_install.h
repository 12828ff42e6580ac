#pragma once
// Installing a new version of the program: the package is a ZIP of the program folder (the folder
// that holds the program's executable). It is unpacked into a fresh hidden folder beside the
// program folder, entry names checked so nothing lands outside it and no link is made, and then
// swapped in with one rename; the previous folder stays beside it under a hidden name until the
// next start removes it. Any thread; one install at a time (the caller's guard).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tools/update_package.h"

namespace kivo::tools {

struct ProgramFolder {
  std::filesystem::path folder;  // the program folder
  std::string executable;        // the program's file name inside it
};

// The folder and file name of the program at `program_path`.
ProgramFolder program_folder_of(const std::filesystem::path& program_path);

// Where the previous program lies after a swap, so a failed restart can put it back.
struct InstalledProgram {
  std::filesystem::path previous;
};

// Unpacks the ZIP `package` (read from its file) beside the program folder and swaps it in. On any
// error nothing has changed (the unpacked folder is removed) and the error is the user's message.
std::expected<InstalledProgram, std::string> install_program_package(const UpdatePackage& package,
                                                                     const ProgramFolder& where);

// Puts the previous program back after a swap (when the new one could not be started).
std::expected<void, std::string> undo_program_install(const ProgramFolder& where, const InstalledProgram& installed);

// Removes what earlier installs left beside the program folder (unpacked and previous folders).
void remove_install_leftovers(const ProgramFolder& where);

}  // namespace kivo::tools
