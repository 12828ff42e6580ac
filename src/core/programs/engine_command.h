#pragma once
// The engine's command: its environment (PATH with the tools folder first, UTF-8 output) and the
// leading arguments every engine run shares. Any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "programs/tool_paths.h"
#include "settings/settings.h"

namespace kivo::programs {

// `engine` with `args`: PATH starting with the tools folder (so it finds ffmpeg, deno...),
// PYTHONIOENCODING=utf-8, stdout and stderr piped.
platform::os::Command ytdlp_command(const std::filesystem::path& tools_dir, const std::filesystem::path& engine,
                                    std::vector<std::string> args);
// The same for the engine installed in the tools folder (engine_exe_path); makes the engine's cache
// folder in the data folder first, this account's alone.
platform::os::Command engine_command(const Folders& folders, std::vector<std::string> args);

// The PATH the engine gets: `tools_dir`, then every entry of `inherited` in order. Nothing (keep
// the inherited PATH) when `tools_dir` holds a ':' and so cannot be an entry of its own.
std::optional<std::string> engine_search_path(const std::filesystem::path& tools_dir, const char* inherited);

// The leading arguments of every engine run: no config, UTF-8, the cache and tools folders, the
// script runtime when installed and the engine knows how to take it (engine_options.h: the first
// call for a new engine blocks while it is asked), and the cookies (a cookie file when it exists, else the browser
// named in the settings).
std::vector<std::string> ytdlp_base_args(const Folders& folders, const settings::Settings& settings,
                                         const std::string& cookie_path);

}  // namespace kivo::programs
