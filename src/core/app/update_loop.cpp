/*
 * Runs the automatic update in the background. A ticker calls pass() now and then, and pass()
 * decides from the last check time and the shown flag whether a check is due. check_and_install
 * then runs the steps in a fixed order: check, download, wait while downloads are active, install.
 * It sends each phase to the page through emit. app_update_steps binds those steps to the
 * application state. Check and download share one updater. start_auto_update gives the loop and
 * its ticker one clock and the state's stop token.
 */
#include "app/update_loop.h"

#include <condition_variable>
#include <limits>
#include <mutex>

#include "app/app_update.h"
#include "json/write.h"
#include "queue/job_commands.h"

namespace kivo::app {
namespace {

using std::chrono::seconds;

// Seconds between regular checks, and the shortest gap since the last check after which a shown
// window triggers an early check.
constexpr std::int64_t kCheckInterval = 1800;
constexpr std::int64_t kAfterShowInterval = 120;
// The download wait polls every 20 s for at most 7200 s in total; after that the install goes
// ahead even while downloads are still active.
constexpr seconds kWaitStep{20};
constexpr std::int64_t kLongestWait = 7200;
// The page gets the "install" phase this long before the install starts; a quit during the delay
// means nothing is installed.
constexpr seconds kInstallDelay{2};
constexpr std::string_view kClosing = "The program is closing.";

json::Value phase(const char* name, const std::string& version) { return {{"phase", name}, {"version", version}}; }
json::Value failure(const std::string& text) { return {{"error", text}, {"phase", "error"}}; }

}  // namespace

UpdateLoop::UpdateLoop(UpdateSteps steps, std::shared_ptr<clock::TickClock> clock, std::atomic<bool>& shown,
                       std::stop_token stop)
    : steps_(std::move(steps)),
      clock_(std::move(clock)),
      shown_(shown),
      stop_(std::move(stop)),
      started_(clock_->now()) {}

void UpdateLoop::pass() {
  // A window shown at start wakes the ticker at once; the first check still waits its delay.
  if (!last_check_ && clock_->now() < started_ + *kUpdateTiming.first && !sleep_until(started_ + *kUpdateTiming.first))
    return;
  // Reading and clearing the flag in one step uses a window shown once, at most one time. Example:
  // the last check was 100 s ago and the window is shown; 100 < 120, so there is no check and the
  // flag is gone.
  const bool shown = shown_.exchange(false);
  // Before the first check the gap counts as endless, so the first pass after the start delay
  // always checks.
  const std::int64_t since =
      last_check_ ? std::chrono::duration_cast<seconds>(clock_->now() - *last_check_).count()
                  : std::numeric_limits<std::int64_t>::max();
  if (since >= kCheckInterval || (shown && since >= kAfterShowInterval)) check_and_install();
}

// The predicate never holds, so only the deadline or the stop token can end the wait; re-reading
// the token tells which one did.
bool UpdateLoop::sleep_until(clock::TickClock::time_point due) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  clock_->wait_until(lock, cv, stop_, due, [] { return false; });
  return !stop_.stop_requested();
}

bool UpdateLoop::sleep(seconds duration) { return sleep_until(clock_->now() + duration); }

void UpdateLoop::check_and_install() {
  // Set before the check, so a failed check also waits the full interval before the next try.
  last_check_ = clock_->now();
  auto offer = steps_.check();
  if (!offer) return steps_.emit(failure(offer.error()));
  if (!*offer) return;
  const std::string version = (*offer)->version;
  steps_.emit(phase("download", version));
  auto package = steps_.download(**offer);
  if (!package) return steps_.emit(failure(package.error()));

  // Example: downloads finish after 45 s. "waiting" is sent at 0, 20 and 40 s, and "install" at 60
  // s.
  const auto wait_start = clock_->now();
  while (steps_.downloads_active() &&
         std::chrono::duration_cast<seconds>(clock_->now() - wait_start).count() < kLongestWait) {
    steps_.emit(phase("waiting", version));
    if (!sleep(kWaitStep)) return;
  }
  steps_.emit(phase("install", version));
  if (!sleep(kInstallDelay)) return;
  // install returns only on failure, so whatever it returns is sent as the error phase.
  steps_.emit(failure(steps_.install(std::move(*package))));
}

UpdateSteps app_update_steps(std::weak_ptr<AppState> state, std::shared_ptr<platform::Shell> shell) {
  // The updater that checked is the one that downloads.
  auto updater = std::make_shared<std::optional<tools::AppUpdater>>();
  UpdateSteps steps;
  steps.check = [state, updater]() -> std::expected<std::optional<tools::UpdateOffer>, std::string> {
    // Cleared first, so a failed build leaves no updater from an earlier check behind.
    updater->reset();
    auto live = state.lock();
    if (!live) return std::unexpected(std::string(kClosing));
    auto built = build_updater(*live->self_update);
    if (!built) return std::unexpected(built.error());
    updater->emplace(std::move(*built));
    return (*updater)->check();
  };
  // Uses the updater that the preceding successful check filled in; check_and_install calls
  // download only after such a check.
  steps.download = [updater](const tools::UpdateOffer& offer) { return (*updater)->download(offer, {}); };
  steps.downloads_active = [state] {
    auto live = state.lock();
    // Once the state is gone this gives false, which ends the download wait at once.
    return live && queue::has_active_jobs(*live->downloads);
  };
  steps.install = [state](tools::UpdatePackage package) {
    auto live = state.lock();
    if (!live) return std::string(kClosing);
    auto& self = *live->self_update;
    if (!claim_install(self)) return std::string(kInstallRunning);
    return install_and_restart(*live, self, std::move(package));
  };
  steps.emit = [shell](const json::Value& payload) { shell->emit("auto-update", json::dump(payload)); };
  return steps;
}

std::unique_ptr<clock::Ticker> start_auto_update(const AppContext& ctx) {
  // One clock is passed to both the loop and the ticker, so a test clock drives the loop's waits
  // and its passes together.
  auto clock = clock::steady_tick_clock();
  auto loop = std::make_shared<UpdateLoop>(app_update_steps(ctx.state, ctx.shell), clock, ctx.state->window_shown,
                                           ctx.state->stop.get_token());
  return std::make_unique<clock::Ticker>(kUpdateTiming, [loop] { loop->pass(); }, ctx.state->stop.get_token(),
                                         std::move(clock), ctx.state->update_wakeup);
}

}  // namespace kivo::app
