#include "app/deep_links.h"

#include "app/main_window.h"
#include "text/ascii.h"
#include "url/url.h"

namespace kivo::app {
namespace {

bool is_deep_link(std::string_view argument) {
  constexpr std::string_view prefix = "diziri://";
  // substr clamps to the argument's length, so an argument shorter than the prefix fails the match
  // instead of throwing.
  return text::iequals_ascii(argument.substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<json::Value> parse_deep_link(std::string_view argument) {
  if (!is_deep_link(argument)) return std::nullopt;
  auto link = url::Url::parse(argument);
  if (!link) return std::nullopt;
  std::optional<std::string> target, title, page;
  // A later pair with the same name overwrites an earlier one, so the last url, title and page
  // pairs win.
  for (auto& [name, value] : link->query_pairs()) {
    if (name == "url") target = std::move(value);
    else if (name == "title") title = std::move(value);
    else if (name == "page") page = std::move(value);
  }
  if (!target || !url::is_web_link(*target)) return std::nullopt;
  json::Value record = json::Value::object();
  record["url"] = *target;
  record["title"] = title ? json::Value(*title) : json::Value(nullptr);
  record["pageUrl"] = page && url::is_web_link(*page) ? json::Value(*page) : json::Value(nullptr);
  record["media"] = json::Value::array();
  return record;
}

void handle_deep_links(const AppContext& ctx, const std::vector<std::string>& args) {
  for (const auto& argument : args)
    if (auto record = parse_deep_link(argument)) push_pending_add(ctx, std::move(*record));
}

void on_second_instance(const AppContext& ctx, const std::vector<std::string>& args) {
  show_main_window(ctx);
  handle_deep_links(ctx, args);
}

void push_pending_add(const AppContext& ctx, json::Value record) {
  if (ctx.state) {
    std::lock_guard lock(ctx.state->pending_mutex);
    auto& pending = ctx.state->pending;
    // Erasing the front keeps the newest 21: with 21 records waiting, a 22nd push drops the oldest
    // and then appends, leaving 21.
    if (pending.size() >= kMaxPending) pending.erase(pending.begin());
    pending.push_back(std::move(record));
  }
  show_main_window(ctx);
  ctx.shell->emit("external-add", "null");
}

std::vector<json::Value> take_pending(AppState& state) {
  std::lock_guard lock(state.pending_mutex);
  // Swapping in an empty vector under the lock hands out each record exactly once; a push after
  // this starts a new list.
  return std::exchange(state.pending, {});
}

}  // namespace kivo::app
