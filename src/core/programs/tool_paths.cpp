/*
 * Reads tools.json into a map of texts and derives the tool and engine paths from it and from the
 * tools folder. engine_exe_path prefers the folder named by the "yt-dlp.dir" entry and falls back
 * to the engine at the top of the folder. Both installed checks count any filesystem error as
 * absent.
 */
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

std::expected<ToolVersions, std::string> parse_tool_versions(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(std::string("not an object"));
  ToolVersions out;
  for (auto it = value->begin(); it != value->end(); ++it) {
    // One value that is not text refuses the whole file, for example {"ffmpeg": 7}.
    if (!it.value().is_string()) return std::unexpected("the value of " + it.key() + " is not a text");
    out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

ToolVersions load_tool_versions(const std::filesystem::path& tools_dir) {
  auto read = fs::load_state_file(tools_dir / "tools.json", fs::kSmallStateFileLimit, parse_tool_versions);
  // A read that gave no value becomes an empty map.
  return read.value ? std::move(*read.value) : ToolVersions{};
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
    // "sub/../.." normalizes to ".." and is refused, and so is an absolute entry. "a/./b" becomes
    // "a/b" and is accepted when a/b/yt-dlp exists.
    if (!rel.empty() && rel.is_relative() && *rel.begin() != ".." && path_exists(nested)) return nested;
  }
  return tools_dir / "yt-dlp";
}

bool tool_installed(const std::filesystem::path& tools_dir, std::string_view name) {
  return path_exists(tool_path(tools_dir, name));
}

bool engine_installed(const std::filesystem::path& tools_dir) { return path_exists(engine_exe_path(tools_dir)); }

}  // namespace kivo::programs
