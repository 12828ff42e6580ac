/*
 * Provides the shared tools state and the helpers around it: a first-come, first-served lock for
 * setup runs, a read-change-write of tools.json, and checks on what the tools folder holds.
 * SetupLock hands out increasing tickets and lets through only the caller whose ticket is being
 * served. set_tool_version reloads the file under versions_mutex before each change, so concurrent
 * writers keep each other's keys.
 */
#include "tools/tools_state.h"

#include "fs/state_file.h"
#include "json/parse.h"
#include "json/write.h"

namespace kivo::tools {

void SetupLock::lock() {
  std::unique_lock lock(mutex_);
  // Each caller draws the next ticket under the mutex and sleeps until serving_ reaches it, so the
  // lock is granted in draw order.
  const std::uint64_t ticket = next_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void SetupLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  // All waiters are woken because each waits for its own ticket; waking only one could wake the
  // wrong one and leave the next in line asleep.
  turn_.notify_all();
}

std::uint64_t SetupLock::queued() {
  std::lock_guard lock(mutex_);
  // Counts the holder too: with ticket 0 holding and tickets 1 and 2 waiting, next_ is 3 and
  // serving_ is 0, giving 3.
  return next_ - serving_;
}

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  // Any error while checking, such as a denied permission, reads as absent.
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

std::expected<void, std::string> set_tool_version(ToolsState& state, const std::string& key, const std::string& value) {
  std::lock_guard lock(state.versions_mutex);
  // Loading afresh rather than keeping a copy picks up keys written by other calls in the
  // meantime.
  ToolVersions versions = load_tool_versions(state.tools_dir);
  versions[key] = value;
  json::Value object = json::Value::object();
  for (const auto& [k, v] : versions) object[k] = v;
  if (auto saved = fs::save_state_file(state.tools_dir / "tools.json", json::dump_pretty(object),
                                       fs::kSmallStateFileLimit);
      !saved)
    return std::unexpected("Could not save the list of installed tools: " + saved.error());
  return {};
}

bool tools_ready(const ToolsState& state) {
  for (const char* name : {"ffmpeg", "ffprobe", "deno"})
    if (!programs::tool_installed(state.tools_dir, name)) return false;
  return programs::engine_installed(state.tools_dir);
}

std::vector<std::string> dir_folders_in_use(const ToolVersions& versions) {
  std::vector<std::string> out;
  for (const auto& [key, value] : versions)
    if (key.ends_with(".dir")) out.push_back(value);
  return out;
}

}  // namespace kivo::tools
