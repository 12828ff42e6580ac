#include "app/bridge_host.h"

#include "app/deep_links.h"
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

void AppBridgeHost::emit(std::string_view name, std::string payload_json) { shell_->emit(name, std::move(payload_json)); }

}  // namespace kivo::app
