#pragma once
// The bridge's answers: a status and one compact JSON object, keys in byte order, always sent
// with "Content-Type: application/json" and "Cache-Control: no-store". Any thread.
#include <string>

#include "json/value.h"

namespace kivo::bridge {

struct BridgeReply {
  unsigned status = 200;
  std::string body;  // compact JSON
};

BridgeReply bridge_json_response(unsigned status, const json::Value& body);

// The fixed answers.
BridgeReply reply_refused();                       // 403 {"ok":false}
BridgeReply reply_not_found();                     // 404 {"ok":false}
BridgeReply reply_bad_request();                   // 400 {"error":"bad request","ok":false}
BridgeReply reply_ok();                            // 200 {"ok":true}

}  // namespace kivo::bridge
