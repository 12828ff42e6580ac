#pragma once
// Tools upkeep: 20 s after start and then six hours after the end of each round, a setup run
// brings a ready tools folder up to date with the maker's manifest. Before the tools are ready
// nothing runs (the first-run setup installs them). A failed round is dropped without a word.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "clock/ticker.h"
#include "tools/progress.h"
#include "tools/tools_state.h"

namespace kivo::tools {

inline constexpr clock::TickerTiming kMaintenanceTiming{.interval = std::chrono::hours(6),
                                                        .first = std::chrono::seconds(20)};

// Learns the ids a round installed; called only when there are some.
using InstalledSink = std::function<void(const std::vector<std::string>&)>;

// One round, on the caller's thread (it waits for a setup run in progress).
void maintain_tools(ToolsState& state, const ProgressSink& report, const InstalledSink& installed,
                    std::string_view search_path);

// The rounds on a ticker of their own until `stop`; `search_path` is the PATH the setup adopts
// the system's programs from.
std::unique_ptr<clock::Ticker> tools_maintenance_task(std::shared_ptr<ToolsState> state, ProgressSink report,
                                                      InstalledSink installed, std::string search_path,
                                                      std::stop_token stop,
                                                      std::shared_ptr<clock::TickClock> clock =
                                                          clock::steady_tick_clock());

}  // namespace kivo::tools
