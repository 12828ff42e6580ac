#pragma once
// The automatic update: 5 s after start and then every 30 minutes (or when the window comes back
// after at least two minutes) the feed is checked; an offered update is downloaded at once,
// installed once no download is active (waiting at most two hours) and the program restarts.
// Each phase goes to the page as an "auto-update" event. A pass runs every 30 s on a ticker of
// its own, woken early when the window is shown; the clock and the steps are passed in so tests
// run it without waiting.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/app_state.h"
#include "clock/ticker.h"
#include "json/value.h"
#include "tools/update_feed.h"
#include "tools/update_package.h"

namespace kivo::app {

// The loop's ticker: the first pass 5 s after start, then one 30 s after the end of the last.
inline constexpr clock::TickerTiming kUpdateTiming{.interval = std::chrono::seconds(30),
                                                   .first = std::chrono::seconds(5)};

// What a pass does to the world.
struct UpdateSteps {
  // Builds the updater and checks the feed: the offered update, or nothing.
  std::function<std::expected<std::optional<tools::UpdateOffer>, std::string>()> check;
  // Downloads and verifies the package of the offer just checked.
  std::function<std::expected<tools::UpdatePackage, std::string>(const tools::UpdateOffer&)> download;
  // Some job is queued, running or processing.
  std::function<bool()> downloads_active;
  // Writes the resume list, stops the downloads, installs and restarts; returns only on failure.
  std::function<std::string(tools::UpdatePackage package)> install;
  std::function<void(const json::Value& payload)> emit;
};

// One pass at a time, on the ticker's thread.
class UpdateLoop {
 public:
  // `shown` is set when the window is brought forward; `stop` ends the waits inside a pass (the
  // program quits, and then nothing is installed).
  UpdateLoop(UpdateSteps steps, std::shared_ptr<clock::TickClock> clock, std::atomic<bool>& shown,
             std::stop_token stop);
  // Checks when a check is due.
  void pass();

 private:
  void check_and_install();
  // Wait on the clock; false when the program quits first.
  bool sleep_until(clock::TickClock::time_point due);
  bool sleep(std::chrono::seconds duration);

  UpdateSteps steps_;
  std::shared_ptr<clock::TickClock> clock_;
  std::atomic<bool>& shown_;
  std::stop_token stop_;
  const clock::TickClock::time_point started_;
  std::optional<clock::TickClock::time_point> last_check_;
};

// The steps on the application state: the updater of `state`, its download manager, and events
// through `shell`. The state is held weakly: the loop is part of it.
UpdateSteps app_update_steps(std::weak_ptr<AppState> state, std::shared_ptr<platform::Shell> shell);

// Starts the loop on its ticker, woken by the state's update_wakeup, until the state's stop.
std::unique_ptr<clock::Ticker> start_auto_update(const AppContext& ctx);

}  // namespace kivo::app
