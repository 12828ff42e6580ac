#include "app/bridge_host.h"

#include "app/deep_links.h"
#include "bridge/server.h"
#include "kivo_version.h"
#include "queue/download_manager.h"

namespace kivo::app {

std::string AppBridgeHost::store_cookies(std::string cookie_text) {
  auto state = state_.lock();
  if (!state) return {};
  return queue::store_cookies(*state->downloads, std::move(cookie_text));
}

void AppBridgeHost::push_pending_add(json::Value handover) {
  app::push_pending_add(AppContext{shell_, state_.lock(), nullptr}, std::move(handover));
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
