#pragma once
// The program's side of the browser bridge: what a hand-over reaches (the download queue's
// cookie store, the pending list, the page's events). Bridge thread.
#include <memory>

#include "app/app_state.h"
#include "bridge/host.h"

namespace kivo::app {

class AppBridgeHost : public bridge::BridgeHost {
 public:
  explicit AppBridgeHost(AppContext ctx) : ctx_(std::move(ctx)) {}
  std::string store_cookies(std::string cookie_text) override;
  void push_pending_add(json::Value handover) override;
  void emit(std::string_view name, std::string payload_json) override;

 private:
  AppContext ctx_;
};

}  // namespace kivo::app
