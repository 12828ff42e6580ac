#pragma once
// The automatic update: 5 s after start and then every 30 minutes (or when the window comes back
// after at least two minutes) the feed is checked; an offered update is downloaded at once,
// installed once no download is active (waiting at most two hours) and the program restarts.
// Each phase goes to the page as an "auto-update" event. Its own thread for the life of the
// process; the clock and the steps are passed in so tests run it without waiting.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/app_state.h"
#include "app/show_window.h"
#include "json/value.h"
#include "tools/update_feed.h"

namespace kivo::app {

// Time as the loop sees it. The real one sleeps; a test's moves on at once.
class LoopClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~LoopClock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep(std::chrono::seconds duration) = 0;
  // Waits `duration`, or less when `wakeup` is (or was already) signalled.
  virtual void wait(std::chrono::seconds duration, Wakeup& wakeup) = 0;
};

// The steady clock, sleeping for real.
std::shared_ptr<LoopClock> steady_loop_clock();

// What a pass does to the world.
struct UpdateSteps {
  // Builds the updater and checks the feed: the offered update, or nothing.
  std::function<std::expected<std::optional<tools::UpdateOffer>, std::string>()> check;
  // Downloads and verifies the package of the offer just checked.
  std::function<std::expected<std::string, std::string>(const tools::UpdateOffer&)> download;
  // Some job is queued, running or processing.
  std::function<bool()> downloads_active;
  // Writes the resume list, stops the downloads, installs and restarts; returns only on failure.
  std::function<std::string(std::string package)> install;
  std::function<void(const json::Value& payload)> emit;
};

class UpdateLoop {
 public:
  UpdateLoop(UpdateSteps steps, std::shared_ptr<LoopClock> clock, std::atomic<bool>& shown, Wakeup& wakeup);
  // The first delay, then a pass after every wait, until `stop` (the program never asks).
  void run(std::stop_token stop);
  // One pass: checks when a check is due.
  void pass();

 private:
  void check_and_install();

  UpdateSteps steps_;
  std::shared_ptr<LoopClock> clock_;
  std::atomic<bool>& shown_;
  Wakeup& wakeup_;
  std::optional<LoopClock::TimePoint> last_check_;
};

// The steps on the application state: the updater of `ctx`'s state, its download manager, and
// events through its shell.
UpdateSteps app_update_steps(const AppContext& ctx);

// Starts the loop on a thread of its own for the life of the process.
void start_auto_update(const AppContext& ctx);

}  // namespace kivo::app
