#pragma once
// Which options the engine in the tools folder understands, learned from its own "--help": asked
// once per engine build and kept in memory and in engine-options.json beside tools.json, so neither
// an engine run nor a program start asks again until setup, upkeep or a self-update changes the
// engine. An engine is told from another by its file (path, identity, size, times) and the version
// tools.json records for it. Any thread; the first question about an engine blocks while it answers
// (at most 20 s), and a caller asking meanwhile waits for that answer rather than asking again.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace kivo::programs {

// The engine at engine_exe_path(tools_dir) lists `option` ("--js-runtimes") among its options.
// False when there is no engine or it does not answer with a list.
bool engine_supports(const std::filesystem::path& tools_dir, std::string_view option);

// The switches a help text lists: the leading words of each line that start with "-"
// ("    -i, --ignore-errors  Ignore..." gives "-i" and "--ignore-errors").
std::set<std::string> options_in_help(std::string_view help);

// Forgets the answers held in memory (not those on disk), as a new start of the program would.
void forget_engine_options();

}  // namespace kivo::programs
