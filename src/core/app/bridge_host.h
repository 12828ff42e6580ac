#pragma once
// The program's side of a browser hand-over: what it reaches (the download queue's cookie store,
// the pending list, the page's events).
// Any thread: the pending list and the cookie store take their own locks.
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "bridge/host.h"

namespace kivo::app {

class AppBridgeHost : public bridge::BridgeHost {
 public:
  // The state is held weakly: whoever keeps the host may outlive it.
  AppBridgeHost(std::shared_ptr<platform::Shell> shell, std::weak_ptr<AppState> state)
      : shell_(std::move(shell)), state_(std::move(state)) {}
  std::string store_cookies(std::string cookie_text) override;
  void push_pending_add(json::Value handover) override;
  void emit(std::string_view name, std::string payload_json) override;

 private:
  std::shared_ptr<platform::Shell> shell_;
  std::weak_ptr<AppState> state_;
};

}  // namespace kivo::app
