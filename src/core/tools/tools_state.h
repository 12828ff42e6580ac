#pragma once
// The tools folder as the program keeps it: whether everything needed to work is present (where
// each program lives is programs/tool_paths.h). Reads the disk on every call. Any thread.
#include <filesystem>
#include <memory>
#include <string>

namespace kivo::tools {

struct ToolsState {
  std::filesystem::path tools_dir;
  std::string user_agent;
};

std::shared_ptr<ToolsState> new_tools_state(std::filesystem::path tools_dir, std::string user_agent);

// ffmpeg, ffprobe, deno and the engine are present (aria2c is optional).
bool tools_ready(const ToolsState& state);

}  // namespace kivo::tools
