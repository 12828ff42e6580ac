#include "app/bridge_host.h"

#include "app/deep_links.h"
#include "bridge/server.h"
#include "kivo_version.h"
#include "queue/download_manager.h"
#include "workers/direct_name.h"

namespace kivo::app {
namespace {

// A file the browser started is offered under the name its download will take in the download
// folder: the browser's name may be longer than that folder's file system holds. The browser gives
// a path (Windows' or another's); its last segment is the name. An empty name stays empty (the
// page then names the file after its link).
void fit_captured_name(json::Value& handover, const std::filesystem::path& folder) {
  auto capture = handover.find("capture");
  if (capture == handover.end() || !capture->is_object()) return;
  auto given = capture->find("fileName");
  if (given == capture->end() || !given->is_string()) return;
  const auto& path = given->get_ref<const std::string&>();
  const auto slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  if (name.empty()) return;
  *given = workers::direct_file_name(name, folder);
}

}  // namespace

std::string AppBridgeHost::store_cookies(std::string cookie_text) {
  auto state = state_.lock();
  if (!state) return {};
  return queue::store_cookies(*state->downloads, std::move(cookie_text));
}

void AppBridgeHost::push_pending_add(json::Value handover) {
  auto state = state_.lock();
  if (state) fit_captured_name(handover, queue::settings_snapshot(*state->downloads).downloadDir);
  app::push_pending_add(AppContext{shell_, std::move(state), nullptr}, std::move(handover));
}

void AppBridgeHost::emit(std::string_view name, std::string payload_json) {
  shell_->emit(name, std::move(payload_json));
}

void start_bridge(const std::shared_ptr<platform::Shell>& shell, const std::shared_ptr<AppState>& state) {
  auto host = std::make_shared<AppBridgeHost>(shell, state);
  auto bridge = bridge::bridge_start(state->bridge_config.ports, std::move(host), state->extensions, kVersion,
                                     state->bridge_config.pairing_key);
  if (!bridge) return;
  state->bridge_port = bridge->port;
  state->bridge = std::move(*bridge);
}

}  // namespace kivo::app
