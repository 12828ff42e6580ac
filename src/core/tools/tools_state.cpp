#include "tools/tools_state.h"

#include "programs/tool_paths.h"

namespace kivo::tools {

std::shared_ptr<ToolsState> new_tools_state(std::filesystem::path tools_dir, std::string user_agent) {
  return std::make_shared<ToolsState>(ToolsState{std::move(tools_dir), std::move(user_agent)});
}

bool tools_ready(const ToolsState& state) {
  for (const char* name : {"ffmpeg", "ffprobe", "deno"})
    if (!programs::tool_installed(state.tools_dir, name)) return false;
  return programs::engine_installed(state.tools_dir);
}

}  // namespace kivo::tools
