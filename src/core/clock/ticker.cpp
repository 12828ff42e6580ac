#include "clock/ticker.h"

namespace kivo::clock {
namespace {

class SteadyTickClock final : public TickClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token stop,
                  time_point due, const std::function<bool()>& ready) override {
    cv.wait_until(lock, stop, due, ready);
  }
};

}  // namespace

std::shared_ptr<TickClock> steady_tick_clock() { return std::make_shared<SteadyTickClock>(); }

void Wakeup::wake() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  cv_.notify_all();
}

Ticker::Ticker(TickerTiming timing, std::function<void()> task, std::stop_token stop,
               std::shared_ptr<TickClock> clock, std::shared_ptr<Wakeup> wakeup)
    : timing_(timing),
      task_(std::move(task)),
      clock_(std::move(clock)),
      wakeup_(wakeup ? std::move(wakeup) : std::make_shared<Wakeup>()) {
  // The owner's stop reaches the thread before it starts, so a stopped owner runs no round at all.
  forward_stop_.emplace(std::move(stop), [this] { own_stop_.request_stop(); });
  thread_ = std::thread([this] { loop(own_stop_.get_token()); });
}

Ticker::~Ticker() {
  forward_stop_.reset();
  own_stop_.request_stop();
  thread_.join();
}

void Ticker::wake() { wakeup_->wake(); }

void Ticker::loop(std::stop_token stop) {
  auto due = clock_->now() + timing_.first.value_or(timing_.interval);
  std::unique_lock lock(wakeup_->mutex_);
  for (;;) {
    clock_->wait_until(lock, wakeup_->cv_, stop, due, [this] { return wakeup_->pending_; });
    if (stop.stop_requested()) return;
    if (!wakeup_->pending_ && clock_->now() < due) continue;  // woken early for nothing
    wakeup_->pending_ = false;
    lock.unlock();
    try {
      task_();
    } catch (...) {
      // Nothing may escape the thread: the round is lost, the loop goes on.
    }
    lock.lock();
    due = clock_->now() + timing_.interval;
  }
}

}  // namespace kivo::clock
