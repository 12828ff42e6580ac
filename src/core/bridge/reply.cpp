/*
 * Builds BridgeReply values: one from any JSON value dumped compactly, and the fixed ones from
 * literal bodies.
 */
#include "bridge/reply.h"

#include "json/write.h"

namespace kivo::bridge {

BridgeReply bridge_json_response(unsigned status, const json::Value& body) { return {status, json::dump(body)}; }

BridgeReply reply_refused() { return {403, R"({"ok":false})"}; }
BridgeReply reply_not_found() { return {404, R"({"ok":false})"}; }
BridgeReply reply_bad_request() { return {400, R"({"error":"bad request","ok":false})"}; }
BridgeReply reply_ok() { return {200, R"({"ok":true})"}; }

}  // namespace kivo::bridge
