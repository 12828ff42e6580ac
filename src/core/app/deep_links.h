#pragma once
// Links from outside the window: diziri:// deep links on the command line, the arguments a
// second start hands over, and the browser bridge's hand-overs. Each becomes a hand-over record
// in the pending list (at most 21, oldest dropped first), the window comes forward and the page
// hears "external-add"; the page then takes the list with take_pending.
//
// Threads: push_pending_add from any thread; the rest on the main context.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "json/value.h"

namespace kivo::app {

// The most records the pending list keeps.
inline constexpr std::size_t kMaxPending = 21;

// The hand-over record of one argument, or nothing when it is not a usable deep link: a
// "diziri://" link (scheme in any case) whose query's last "url" pair is a web link; "title"
// and "page" (when a web link) come along, "media" is empty.
std::optional<json::Value> parse_deep_link(std::string_view argument);

// Queues one record per usable deep link among `args`, in order.
void handle_deep_links(const AppContext& ctx, const std::vector<std::string>& args);

// A second start's arguments: brings the window forward, then handles its deep links.
void on_second_instance(const AppContext& ctx, const std::vector<std::string>& args);

// Appends a record (dropping the oldest beyond the limit), brings the window forward and emits
// "external-add". Without a state the record is dropped, but the window and event still happen.
void push_pending_add(const AppContext& ctx, json::Value record);

// Takes every waiting record, oldest first; the list is empty afterwards.
std::vector<json::Value> take_pending(AppState& state);

}  // namespace kivo::app
