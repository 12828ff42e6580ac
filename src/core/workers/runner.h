#pragma once
// Starting the outside programs (the engine, aria2c, ffmpeg, ffprobe): the commands they are
// started with, a timed run that collects all output, and the per-job temporary folder.
// Any thread; the functions that run a program block their caller until it ends.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/process.h"

namespace kivo::workers {

// Everything a finished timed run printed, as valid UTF-8 (invalid bytes become U+FFFD).
struct ProbeOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;  // the exit code was 0
};

// The command for any program that is not the engine: nothing configured yet.
platform::os::Command hidden_command(const std::filesystem::path& program);

// The engine with `args`: PATH starting with the tools folder (so it finds ffmpeg, deno...),
// PYTHONIOENCODING=utf-8, stdout and stderr piped.
platform::os::Command ytdlp_command(const std::filesystem::path& tools_dir, const std::filesystem::path& engine,
                                    std::vector<std::string> args);

// The PATH the engine gets: `tools_dir`, then every entry of `inherited` in order. Nothing (keep
// the inherited PATH) when `tools_dir` holds a ':' and so cannot be an entry of its own.
std::optional<std::string> engine_search_path(const std::filesystem::path& tools_dir, const char* inherited);

// Where the tool `name` ("yt-dlp", "ffmpeg", "ffprobe", "aria2c", "deno") lives in `tools_dir`.
std::filesystem::path tool_path(const std::filesystem::path& tools_dir, std::string_view name);

// Runs `command` (its stdout and stderr are piped whatever it says) for at most `limit`. A run
// past the limit is killed with all its children and gives the user-facing time-out message.
// `on_start` learns the child's process id as soon as it runs (so a stop can kill it).
std::expected<ProbeOutput, std::string> run_with_timeout(const platform::os::Command& command,
                                                         std::chrono::milliseconds limit,
                                                         const std::function<void(std::uint32_t)>& on_start = {});

// Kills the process group of a child of ours; see platform::os::kill_tree.
using platform::os::kill_tree;

// Marks a folder hidden. On Linux a folder whose name starts with "." already is, so this does
// nothing; it stays so callers need not know that.
void hide_folder(const std::filesystem::path& folder);

// The temporary folder of one job: <dir>/.kivo-temp/<id>. Only joins; nothing is created.
std::filesystem::path job_temp_dir(const std::filesystem::path& dir, std::string_view id);

}  // namespace kivo::workers
