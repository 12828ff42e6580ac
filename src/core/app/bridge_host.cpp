#include "app/bridge_host.h"

#include "app/deep_links.h"

namespace kivo::app {

std::string AppBridgeHost::store_cookies(std::string cookie_text) {
  return queue::store_cookies(*ctx_.state->downloads, std::move(cookie_text));
}

void AppBridgeHost::push_pending_add(json::Value handover) { app::push_pending_add(ctx_, std::move(handover)); }

void AppBridgeHost::emit(std::string_view name, std::string payload_json) {
  ctx_.shell->emit(name, std::move(payload_json));
}

}  // namespace kivo::app
