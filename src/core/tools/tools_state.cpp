#include "tools/tools_state.h"

#include "fs/state_file.h"
#include "json/parse.h"
#include "json/write.h"

namespace kivo::tools {

void SetupLock::lock() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void SetupLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

std::uint64_t SetupLock::queued() {
  std::lock_guard lock(mutex_);
  return next_ - serving_;
}

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) && !ec;
}

std::shared_ptr<ToolsState> new_tools_state(std::filesystem::path tools_dir, std::string user_agent,
                                            MakerServer server) {
  net::ClientOptions options;
  options.user_agent = std::move(user_agent);
  options.connect_timeout = std::chrono::seconds(20);
  options.total_timeout = std::chrono::milliseconds(0);  // each request sets its own
  options.ca_file = server.ca_file;
  return std::make_shared<ToolsState>(std::move(tools_dir), std::move(server), std::move(options));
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

void set_tool_version(ToolsState& state, const std::string& key, const std::string& value) {
  std::lock_guard lock(state.versions_mutex);
  ToolVersions versions = load_tool_versions(state.tools_dir);
  versions[key] = value;
  json::Value object = json::Value::object();
  for (const auto& [k, v] : versions) object[k] = v;
  (void)fs::write_replacing(state.tools_dir / "tools.json", json::dump_pretty(object));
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

std::vector<std::string> dir_folders_in_use(const ToolVersions& versions) {
  std::vector<std::string> out;
  for (const auto& [key, value] : versions)
    if (key.ends_with(".dir")) out.push_back(value);
  return out;
}

}  // namespace kivo::tools
