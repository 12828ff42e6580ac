#include "tools/tools_state.h"

#include "fs/state_file.h"
#include "json/parse.h"

namespace kivo::tools {
namespace {

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) && !ec;
}

}  // namespace

std::shared_ptr<ToolsState> new_tools_state(std::filesystem::path tools_dir, std::string user_agent) {
  return std::make_shared<ToolsState>(ToolsState{std::move(tools_dir), std::move(user_agent)});
}

ToolVersions load_tool_versions(const std::filesystem::path& tools_dir) {
  auto bytes = fs::read_whole(tools_dir / "tools.json");
  if (!bytes) return {};
  auto value = json::parse_strict(*bytes);
  if (!value || !value->is_object()) return {};
  ToolVersions out;
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (!it.value().is_string()) return {};
    out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

std::filesystem::path engine_exe_path(const std::filesystem::path& tools_dir) {
  auto versions = load_tool_versions(tools_dir);
  if (auto it = versions.find("yt-dlp.dir"); it != versions.end()) {
    auto nested = tools_dir / it->second / "yt-dlp";
    // The folder name comes from a file on disk: it must stay inside the tools folder.
    auto rel = std::filesystem::path(it->second).lexically_normal();
    if (!rel.empty() && rel.is_relative() && *rel.begin() != ".." && path_exists(nested)) return nested;
  }
  return tools_dir / "yt-dlp";
}

bool tools_ready(const ToolsState& state) {
  for (const char* name : {"ffmpeg", "ffprobe", "deno"})
    if (!path_exists(state.tools_dir / name)) return false;
  return path_exists(engine_exe_path(state.tools_dir));
}

}  // namespace kivo::tools
