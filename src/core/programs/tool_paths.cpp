#include "programs/tool_paths.h"

#include <system_error>

#include "fs/state_file.h"
#include "json/parse.h"

namespace kivo::programs {
namespace {

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) && !ec;
}

}  // namespace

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

std::filesystem::path tool_path(const std::filesystem::path& tools_dir, std::string_view name) {
  return tools_dir / name;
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

bool tool_installed(const std::filesystem::path& tools_dir, std::string_view name) {
  return path_exists(tool_path(tools_dir, name));
}

bool engine_installed(const std::filesystem::path& tools_dir) { return path_exists(engine_exe_path(tools_dir)); }

}  // namespace kivo::programs
