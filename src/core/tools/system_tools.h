#pragma once
// The programs a Linux distribution already carries (the engine, ffmpeg, ffprobe, aria2c, deno):
// a tool missing from the tools folder that is installed on the system is linked into the folder
// instead of being downloaded. Blocking; called only under the setup lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tools_state.h"

namespace kivo::tools {

// Links every missing tool that `search_path` (a PATH value) finds outside the tools folder into
// the folder and records the version it reports ("--version", ffmpeg's "-version") in tools.json.
// A program that does not answer with a version within 20 s is left alone. Gives the ids linked,
// in a fixed order.
std::vector<std::string> adopt_system_tools(ToolsState& state, std::string_view search_path);

// The first executable regular file called `name` in the absolute entries of `search_path` that
// does not lie inside `tools_dir`.
std::optional<std::filesystem::path> find_system_program(std::string_view name, std::string_view search_path,
                                                         const std::filesystem::path& tools_dir);

// The version in a program's "--version" answer: the word after "version" on its first line, else
// that line's first word that starts with a digit, else the whole line; empty when there is none.
std::string version_from_output(std::string_view output);

}  // namespace kivo::tools
