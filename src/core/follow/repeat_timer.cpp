/*
 * Runs a repeating task on a detached thread. The thread and the RepeatTimer handle share a Shared
 * block with a stop flag, guarded by a mutex and condition variable. The handle's destructor
 * raises the flag and wakes the thread. The thread stops at its next wait and holds the shared
 * block alive until then.
 */
#include "follow/repeat_timer.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kivo::follow {

struct RepeatTimer::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;

  // Waits `d`; false when the timer was stopped meanwhile.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // The predicate form returns true when `stopped` ended the wait, so the result is negated.
    // Spurious wakeups are absorbed.
    return !wake.wait_for(lock, d, [this] { return stopped; });
  }
};

RepeatTimer::RepeatTimer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

RepeatTimer::~RepeatTimer() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
  }
  // Notified after the lock is released so the waiter can take it at once.
  shared_->wake.notify_all();
}

std::unique_ptr<RepeatTimer> start_repeat_timer(std::chrono::milliseconds first, std::chrono::milliseconds every,
                                                std::function<void()> task) {
  auto shared = std::make_shared<RepeatTimer::Shared>();
  std::thread([shared, first, every, task = std::move(task)] {
    // The interval is counted from the end of each run.
    for (auto wait = first; shared->wait(wait); wait = every) task();
  }).detach();
  return std::make_unique<RepeatTimer>(std::move(shared));
}

}  // namespace kivo::follow
