#include "app/update_loop.h"

#include <limits>
#include <thread>

#include "app/app_update.h"
#include "json/write.h"
#include "queue/job_commands.h"

namespace kivo::app {
namespace {

using std::chrono::seconds;

constexpr seconds kFirstDelay{5};
constexpr seconds kTick{30};
constexpr std::int64_t kCheckInterval = 1800;
constexpr std::int64_t kAfterShowInterval = 120;
constexpr seconds kWaitStep{20};
constexpr std::int64_t kLongestWait = 7200;
constexpr seconds kInstallDelay{2};

class SteadyLoopClock final : public LoopClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep(seconds duration) override { std::this_thread::sleep_for(duration); }
  void wait(seconds duration, Wakeup& wakeup) override { wakeup.wait_for(duration); }
};

json::Value phase(const char* name, const std::string& version) { return {{"phase", name}, {"version", version}}; }
json::Value failure(const std::string& text) { return {{"error", text}, {"phase", "error"}}; }

}  // namespace

std::shared_ptr<LoopClock> steady_loop_clock() { return std::make_shared<SteadyLoopClock>(); }

UpdateLoop::UpdateLoop(UpdateSteps steps, std::shared_ptr<LoopClock> clock, std::atomic<bool>& shown, Wakeup& wakeup)
    : steps_(std::move(steps)), clock_(std::move(clock)), shown_(shown), wakeup_(wakeup) {}

void UpdateLoop::run(std::stop_token stop) {
  clock_->sleep(kFirstDelay);
  while (!stop.stop_requested()) {
    pass();
    if (stop.stop_requested()) return;
    clock_->wait(kTick, wakeup_);
  }
}

void UpdateLoop::pass() {
  const bool shown = shown_.exchange(false);
  const std::int64_t since =
      last_check_ ? std::chrono::duration_cast<seconds>(clock_->now() - *last_check_).count()
                  : std::numeric_limits<std::int64_t>::max();
  if (since >= kCheckInterval || (shown && since >= kAfterShowInterval)) check_and_install();
}

void UpdateLoop::check_and_install() {
  last_check_ = clock_->now();
  auto offer = steps_.check();
  if (!offer) return steps_.emit(failure(offer.error()));
  if (!*offer) return;
  const std::string version = (*offer)->version;
  steps_.emit(phase("download", version));
  auto package = steps_.download(**offer);
  if (!package) return steps_.emit(failure(package.error()));

  const auto wait_start = clock_->now();
  while (steps_.downloads_active() &&
         std::chrono::duration_cast<seconds>(clock_->now() - wait_start).count() < kLongestWait) {
    steps_.emit(phase("waiting", version));
    clock_->sleep(kWaitStep);
  }
  steps_.emit(phase("install", version));
  clock_->sleep(kInstallDelay);
  steps_.emit(failure(steps_.install(std::move(*package))));
}

UpdateSteps app_update_steps(const AppContext& ctx) {
  auto state = ctx.state;
  auto shell = ctx.shell;
  // The updater that checked is the one that downloads.
  auto updater = std::make_shared<std::optional<tools::AppUpdater>>();
  UpdateSteps steps;
  steps.check = [state, updater]() -> std::expected<std::optional<tools::UpdateOffer>, std::string> {
    updater->reset();
    auto built = build_updater(*state->self_update);
    if (!built) return std::unexpected(built.error());
    updater->emplace(std::move(*built));
    return (*updater)->check();
  };
  steps.download = [updater](const tools::UpdateOffer& offer) { return (*updater)->download(offer, {}); };
  steps.downloads_active = [state] { return queue::has_active_jobs(*state->downloads); };
  steps.install = [state](std::string package) {
    auto& self = *state->self_update;
    if (!claim_install(self)) return std::string(kInstallRunning);
    return install_and_restart(*state, self, std::move(package));
  };
  steps.emit = [shell](const json::Value& payload) { shell->emit("auto-update", json::dump(payload)); };
  return steps;
}

void start_auto_update(const AppContext& ctx) {
  std::thread([steps = app_update_steps(ctx)]() mutable {
    UpdateLoop loop(std::move(steps), steady_loop_clock(), window_shown(), update_wakeup());
    loop.run(std::stop_token{});
  }).detach();
}

}  // namespace kivo::app
