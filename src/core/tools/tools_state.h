#pragma once
// The tools folder: which outside programs are installed (tools.json), where the engine is, and
// whether everything needed to work is present. Reads the disk on every call. Any thread.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace kivo::tools {

// tool id -> installed version; "<id>.dir" -> the folder of a folder-form tool.
using ToolVersions = std::map<std::string, std::string>;

struct ToolsState {
  std::filesystem::path tools_dir;
  std::string user_agent;
};

std::shared_ptr<ToolsState> new_tools_state(std::filesystem::path tools_dir, std::string user_agent);

// tools.json of the tools folder; missing, unreadable or not an object of texts gives an empty map.
ToolVersions load_tool_versions(const std::filesystem::path& tools_dir);

// The engine: <tools>/<yt-dlp.dir>/yt-dlp when tools.json names a folder holding it, else
// <tools>/yt-dlp (which need not exist).
std::filesystem::path engine_exe_path(const std::filesystem::path& tools_dir);

// ffmpeg, ffprobe, deno and the engine are present (aria2c is optional).
bool tools_ready(const ToolsState& state);

}  // namespace kivo::tools
