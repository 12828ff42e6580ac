/*
 * Answers one bridge request. bridge_handle refuses any request whose headers fail the checks;
 * bridge_answer then records the browser's report and routes GET /ping and POST /add, answering
 * 404 to anything else. The body is reached through a function, so it is produced only for /add.
 * Header names are compared without regard to ASCII case, and the first match wins.
 */
#include "bridge/requests.h"

#include "bridge/browsers.h"
#include "bridge/handover.h"
#include "bridge/pairing.h"
#include "loopback/message.h"
#include "json/value.h"
#include "json/write.h"

namespace kivo::bridge {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool origin_ok(const std::optional<std::string>& origin) {
  // A request with no Origin header passes; an Origin that is present must begin with one of the
  // extension schemes.
  if (!origin) return true;
  for (std::string_view prefix : {"chrome-extension://", "moz-extension://", "extension://"})
    if (origin->starts_with(prefix)) return true;
  return false;
}

}  // namespace

std::optional<std::string> bridge_header(const RequestHead& head, std::string_view name) {
  for (const auto& [key, value] : head.headers)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

bool bridge_checks_pass(const RequestHead& head, std::uint16_t port) {
  // OPTIONS is refused outright, so a preflight request gets 403.
  if (head.method == "OPTIONS") return false;
  const auto host = bridge_header(head, "Host");
  const std::string suffix = ":" + std::to_string(port);
  const bool host_ok = host && (*host == "127.0.0.1" + suffix || *host == "localhost" + suffix);
  const bool origin = origin_ok(bridge_header(head, "Origin"));
  // Only the presence of X-Kivo-Client counts; its value is never read.
  const bool client = bridge_header(head, "X-Kivo-Client").has_value();
  return host_ok && origin && client;
}

void record_report(const RequestHead& head, BridgeContext& ctx) {
  auto browser = bridge_header(head, "X-Kivo-Browser");
  if (!browser) return;
  const std::string id = normalize_browser_id(*browser);
  const auto event = bridge_header(head, "X-Kivo-Event");
  // An install or update event is announced even when mark finds no news. mark still runs first in
  // every case, so the time is always recorded.
  const bool forced = event && (*event == "update" || *event == "install");
  const bool news = ctx.seen->mark(id, ctx.now_ms());
  if (!forced && !news) return;
  json::Value payload = {{"id", id}, {"name", browser_display_name(id)}};
  ctx.host->emit("extension-seen", json::dump(payload));
}

BridgeReply ping_reply(const BridgeContext& ctx, std::optional<std::string_view> challenge) {
  json::Value body = {{"app", kBridgeAppName}, {"ok", true}, {"version", ctx.version}};
  // A missing or malformed challenge, or an empty key, leaves proof out, and the answer is still
  // 200.
  if (challenge && challenge_ok(*challenge) && !ctx.pairing_key.empty())
    body["proof"] = pairing_proof(ctx.pairing_key, ctx.port, *challenge);
  return bridge_json_response(200, body);
}

BridgeReply bridge_answer(const RequestHead& head, const std::function<std::string()>& body, BridgeContext& ctx) {
  // The report is recorded before routing, so it counts even when the request ends in a 404.
  record_report(head, ctx);
  const auto question = head.target.find('?');
  // When there is no '?', find gives npos and substr takes the whole target.
  const std::string_view path = std::string_view(head.target).substr(0, question);
  if (head.method == "GET" && path == "/ping") {
    auto challenge = question == std::string::npos ? std::nullopt
                                                   : loopback::query_value(std::string_view(head.target).substr(question + 1), "challenge");
    return ping_reply(ctx, challenge);
  }
  if (head.method == "POST" && path == "/add") return bridge_add(body(), *ctx.host);
  return reply_not_found();
}

BridgeReply bridge_handle(const RequestHead& head, const std::string& body, BridgeContext& ctx) {
  if (!bridge_checks_pass(head, ctx.port)) return reply_refused();
  return bridge_answer(head, [&] { return body; }, ctx);
}

}  // namespace kivo::bridge
