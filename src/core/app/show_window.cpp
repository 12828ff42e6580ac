/*
 * Showing the main window first sets a shared flag and wakes the update loop through a one-permit
 * wake-up, both held as function-local statics.
 */
#include "app/show_window.h"

namespace kivo::app {

void Wakeup::notify_one() {
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  cv_.notify_one();
}

bool Wakeup::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const bool woken = cv_.wait_for(lock, limit, [this] { return permit_; });
  // Cleared either way, so one notify wakes one wait.
  permit_ = false;
  return woken;
}

std::atomic<bool>& window_shown() {
  static std::atomic<bool> flag{false};
  return flag;
}

Wakeup& update_wakeup() {
  static Wakeup wakeup;
  return wakeup;
}

void show_main_window(platform::Shell& shell) {
  window_shown().store(true);
  update_wakeup().notify_one();
  shell.show_window();
}

}  // namespace kivo::app
