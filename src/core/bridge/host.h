#pragma once
// What the bridge needs from the program above it, passed in so a test hands it a fake: the
// download queue's cookie store, the pending hand-over list and the page's events.
// Called on the bridge thread only.
#include <string>
#include <string_view>

#include "json/value.h"

namespace kivo::bridge {

class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  // Keeps a cookie text and gives its reference ("c" + a job id).
  virtual std::string store_cookies(std::string cookie_text) = 0;
  // Queues a hand-over for the page, brings the window forward and tells the page.
  virtual void push_pending_add(json::Value handover) = 0;
  // An event to the page; failures are the host's business.
  virtual void emit(std::string_view name, std::string payload_json) = 0;
};

}  // namespace kivo::bridge
