/*
 * One upkeep round skips a folder that is not ready, runs a setup and passes on the installed ids.
 * The ticker repeats that round on kMaintenanceTiming until stopped.
 */
#include "tools/maintenance.h"

#include "tools/setup_run.h"

namespace kivo::tools {

void maintain_tools(ToolsState& state, const ProgressSink& report, const InstalledSink& installed,
                    std::string_view search_path) {
  if (!tools_ready(state)) return;
  auto ids = tools_setup(state, report, search_path);
  // A failed setup and an empty list both go unreported.
  if (ids && !ids->empty()) installed(*ids);
}

std::unique_ptr<clock::Ticker> tools_maintenance_task(std::shared_ptr<ToolsState> state, ProgressSink report,
                                                      InstalledSink installed, std::string search_path,
                                                      std::stop_token stop, std::shared_ptr<clock::TickClock> clock) {
  // The lambda owns moved copies, and the shared state lives as long as the ticker.
  return std::make_unique<clock::Ticker>(
      kMaintenanceTiming,
      [state = std::move(state), report = std::move(report), installed = std::move(installed),
       search_path = std::move(search_path)] { maintain_tools(*state, report, installed, search_path); },
      std::move(stop), std::move(clock));
}

}  // namespace kivo::tools
