#pragma once
// The one application state that every command reaches, built by setup.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "bridge/config.h"
#include "bridge/extension_seen.h"
#include "bridge/installation.h"
#include "bridge/server.h"
#include "clock/ticker.h"
#include "follow/store.h"
#include "json/value.h"
#include "platform/shell.h"
#include "queue/download_manager.h"
#include "tools/tools_state.h"

namespace kivo::app {

class TaskRuntime;
struct SelfUpdate;
class StateRecords;

struct AppState {
  std::filesystem::path data_dir;
  std::shared_ptr<queue::DownloadManager> downloads;
  std::shared_ptr<tools::ToolsState> tools;
  std::shared_ptr<bridge::ExtensionSeen> extensions;  // the extensions' last reports
  bridge::BridgeConfig bridge_config;
  bridge::StoreCache store_urls;  // the extension's store pages, once fetched
  std::shared_ptr<follow::FollowStore> follows;

  std::mutex pending_mutex;
  std::vector<json::Value> pending;  // hand-over records waiting for the page

  std::optional<std::uint16_t> bridge_port;  // none while the bridge has no port
  std::optional<bridge::Bridge> bridge;      // serves until the process ends

  std::shared_ptr<SelfUpdate> self_update;  // the program's own update (app/app_update.h)
  std::shared_ptr<StateRecords> state_records;  // get_state's job records; set on the main context

  // The program's life: stopped when it quits, and with it every periodic loop (each Ticker is
  // given this source's token).
  std::stop_source stop;
  // Set each time the window is brought forward; the automatic update loop takes and clears it.
  std::atomic<bool> window_shown{false};
  // Woken each time the window is brought forward: the automatic update loop's ticker takes it as
  // its wake-up.
  std::shared_ptr<clock::Wakeup> update_wakeup = std::make_shared<clock::Wakeup>();
  std::unique_ptr<clock::Ticker> scheduler;       // the queue's scheduler
  std::unique_ptr<clock::Ticker> auto_update;     // the automatic update loop (app/update_loop.h)
  std::unique_ptr<clock::Ticker> follow_checker;  // the background follow check
  std::unique_ptr<clock::Ticker> tools_upkeep;    // the tools maintenance (tools/maintenance.h)
};

// What a command body gets: the shell, the state and the runtime for slow work.
struct AppContext {
  std::shared_ptr<platform::Shell> shell;
  std::shared_ptr<AppState> state;
  TaskRuntime* runtime = nullptr;
};

}  // namespace kivo::app
