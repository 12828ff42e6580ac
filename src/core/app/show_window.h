#pragma once
// Bringing the main window forward, which also tells the automatic update loop that the user is
// back. Kept apart from the tray and quitting so the queue can show the window at "all-done"
// without depending on the application state. Any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/shell.h"

namespace kivo::app {

// A wake-up call for one waiter; a call with nobody waiting makes the next wait return at once.
// Any thread.
class Wakeup {
 public:
  void notify_one();
  // Waits until woken or until `limit` passed; true when woken.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;
};

// Set each time the window is brought forward; the automatic update loop takes and clears it.
std::atomic<bool>& window_shown();
// Woken each time the window is brought forward; the automatic update loop waits on it.
Wakeup& update_wakeup();

// Sets window_shown, wakes the update loop, then shows, restores and focuses the window.
void show_main_window(platform::Shell& shell);

}  // namespace kivo::app
