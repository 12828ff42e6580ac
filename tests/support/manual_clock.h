#pragma once
// A ticker clock that only moves when the test moves it, so a test of a periodic loop never sleeps
// through its interval. Any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "clock/ticker.h"

namespace kivo::testing {

class ManualClock final : public clock::TickClock {
 public:
  time_point now() const override {
    std::lock_guard own(mutex_);
    return now_;
  }

  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token stop,
                  time_point due, const std::function<bool()>& ready) override {
    std::list<Waiter>::iterator me;
    {
      std::lock_guard own(mutex_);
      me = waiters_.insert(waiters_.end(), Waiter{&cv, lock.mutex(), kNotYet});
    }
    cv.wait(lock, stop, [&] {
      const bool go = ready() || now() >= due;
      std::lock_guard own(mutex_);
      me->looked = go ? kLeaving : generation_;
      return go;
    });
    std::lock_guard own(mutex_);
    waiters_.erase(me);
  }

  // Moves the time forward and wakes every waiter to look at it. Only while the tickers that use
  // this clock exist.
  void advance(std::chrono::milliseconds by) {
    std::list<Waiter> waiting;
    {
      std::lock_guard own(mutex_);
      now_ += by;
      ++generation_;
      waiting = waiters_;
    }
    for (const Waiter& w : waiting) {
      // Taking the waiter's lock first: it is then either about to look at the new time or waiting.
      { std::lock_guard theirs(*w.mutex); }
      w.cv->notify_all();
    }
  }

  // How many tickers wait and have looked at the time as it is now: once a ticker is counted, a
  // round that came due has ended and it waits for the next one.
  std::size_t waiting() const {
    std::lock_guard own(mutex_);
    std::size_t n = 0;
    for (const Waiter& w : waiters_) n += w.looked == generation_;
    return n;
  }

 private:
  static constexpr std::uint64_t kNotYet = ~std::uint64_t{0} - 1;
  static constexpr std::uint64_t kLeaving = ~std::uint64_t{0};
  struct Waiter {
    std::condition_variable_any* cv;
    std::mutex* mutex;
    std::uint64_t looked;  // the time's generation it last looked at
  };

  mutable std::mutex mutex_;
  time_point now_{};
  std::uint64_t generation_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace kivo::testing
