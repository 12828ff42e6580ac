#pragma once
// The program's side of the browser bridge: what a hand-over reaches (the download queue's
// cookie store, the pending list, the page's events), and starting the bridge at start-up.
// AppBridgeHost: any thread (the pending list and the cookie store take their own locks);
// start_bridge on the main context.
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "bridge/host.h"

namespace kivo::app {

class AppBridgeHost : public bridge::BridgeHost {
 public:
  // The state is held weakly: the bridge lives inside it.
  AppBridgeHost(std::shared_ptr<platform::Shell> shell, std::weak_ptr<AppState> state)
      : shell_(std::move(shell)), state_(std::move(state)) {}
  std::string store_cookies(std::string cookie_text) override;
  void push_pending_add(json::Value handover) override;
  void emit(std::string_view name, std::string payload_json) override;

 private:
  std::shared_ptr<platform::Shell> shell_;
  std::weak_ptr<AppState> state_;
};

// Starts the bridge on the first free port of the configured ones and keeps it in the state
// (bridge_port stays none when no port could be bound).
void start_bridge(const std::shared_ptr<platform::Shell>& shell, const std::shared_ptr<AppState>& state);

}  // namespace kivo::app
