#pragma once
// The tools folder and its bookkeeping: the shared tools state (folder, the client for the maker's
// server, the setup lock), the installed versions in tools.json, where the engine is, and whether
// everything needed to work is present. The functions read the disk on every call. Any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "programs/tool_paths.h"
#include "tools/maker_server.h"

namespace kivo::tools {

// Where each program lives and what tools.json says are programs/tool_paths.h.
using programs::ToolVersions;
using programs::load_tool_versions;
using programs::engine_exe_path;

// A lock that is granted in the order in which it was asked for, so setup runs queue up in
// arrival order. Blocks the caller while it waits.
class SetupLock {
 public:
  void lock();
  void unlock();
  // How many callers hold the lock or wait for it.
  std::uint64_t queued();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;     // the ticket the next caller draws
  std::uint64_t serving_ = 0;  // the ticket that holds the lock
};

struct ToolsState {
  ToolsState(std::filesystem::path dir, MakerServer maker, net::ClientOptions options)
      : tools_dir(std::move(dir)), server(std::move(maker)), client(std::move(options)) {}

  const std::filesystem::path tools_dir;
  const MakerServer server;
  // Shared by the setup runs; used only while `setup_lock` is held.
  net::HttpClient client;
  // Held for the whole of one setup run (downloads included) and of an engine self-update.
  SetupLock setup_lock;
  // Guards each read-change-write of tools.json.
  std::mutex versions_mutex;
  // A package download that receives nothing for this long is given up.
  std::chrono::seconds stall_limit{30};
  // The engine's "--version" and its self-update are stopped (with their process group) after these.
  std::chrono::seconds engine_probe_limit{20};
  std::chrono::seconds engine_update_limit{300};
};

// The state for `tools_dir`: a client that sends `user_agent`, gives up connecting after 20 s and
// trusts the server's own certificate authority when the server names one.
std::shared_ptr<ToolsState> new_tools_state(std::filesystem::path tools_dir, std::string user_agent,
                                            MakerServer server);

// Sets one key of tools.json, keeping every other key. Written through a temporary file and a
// rename under the state's lock; gives the error when it could not be written.
std::expected<void, std::string> set_tool_version(ToolsState& state, const std::string& key, const std::string& value);

// ffmpeg, ffprobe, deno and the engine are present (aria2c is optional).
bool tools_ready(const ToolsState& state);

// The folders of the folder-form tools: the values of the keys ending in ".dir".
std::vector<std::string> dir_folders_in_use(const ToolVersions& versions);

// "Exists" as the tools folder means it: the path's metadata can be read (symlinks followed).
bool path_exists(const std::filesystem::path& p);

}  // namespace kivo::tools
