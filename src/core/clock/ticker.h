#pragma once
// Periodic work: every loop of the program that waits between rounds (the queue's scheduler, the
// follow checker, the automatic update loop, tools upkeep, the encoder probe) is one Ticker, so
// none has a detached thread sleeping on its own, and a test moves its time by hand.
//
//   clock::Ticker ticker({.interval = std::chrono::hours(6)}, [m] { check_follows(*m); },
//                        state.stop.get_token());
//
// A ticker runs its task on a thread of its own: first once `first` (else `interval`) has passed,
// then each time `interval` has passed since the end of the task's last round. wake() (or its
// Wakeup, which other parts of the program may hold to wake it) runs a round at once, and the next
// interval counts from the end of that round. The ticker ends when its stop token is stopped or
// it is destroyed.
//
// Time comes from a TickClock: the steady clock in the program; tests hand the ticker a clock they
// move forward themselves (tests/support/manual_clock.h), so no test sleeps through an interval.
//
// Threads: construct, wake and destroy from any thread, but never destroy a ticker from inside its
// own task. The task runs on the ticker's thread only, one round at a time; an exception it
// throws ends that round, not the ticker.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace kivo::clock {

// The time a ticker keeps and the way it waits for it.
class TickClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~TickClock() = default;
  virtual time_point now() const = 0;
  // Blocks on `cv` (`lock` held on entry and on return) until now() reaches `due`, `ready()`
  // holds, or `stop` is requested. `ready` is read under `lock`; whoever makes it true notifies
  // `cv`.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token stop,
                          time_point due, const std::function<bool()>& ready) = 0;
};

// The steady clock, shared by every ticker of the program.
std::shared_ptr<TickClock> steady_tick_clock();

// An early wake-up for one ticker. A wake() while the ticker waits runs its round at once; one
// while it is busy (or not yet waiting) makes its next wait return at once. Any thread.
class Wakeup {
 public:
  void wake();

 private:
  friend class Ticker;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool pending_ = false;  // under mutex_
};

struct TickerTiming {
  std::chrono::milliseconds interval;               // between the end of one round and the next
  std::optional<std::chrono::milliseconds> first;  // before the first round; `interval` when none
};

class Ticker {
 public:
  Ticker(TickerTiming timing, std::function<void()> task, std::stop_token stop,
         std::shared_ptr<TickClock> clock = steady_tick_clock(), std::shared_ptr<Wakeup> wakeup = nullptr);
  // Stops the ticker and waits for a round under way to end.
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Runs a round at once (see Wakeup).
  void wake();

 private:
  void loop(std::stop_token stop);

  const TickerTiming timing_;
  const std::function<void()> task_;
  const std::shared_ptr<TickClock> clock_;
  const std::shared_ptr<Wakeup> wakeup_;
  std::stop_source own_stop_;  // the thread's: the owner's stop or the destructor
  std::optional<std::stop_callback<std::function<void()>>> forward_stop_;
  std::thread thread_;
};

}  // namespace kivo::clock
