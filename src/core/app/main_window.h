#pragma once
// The main window, the tray and quitting: bringing the window forward (which also wakes the
// automatic update loop), what closing the window does, the tray menu and the way out.
//
// Threads: show_main_window from any thread; the rest on the main context.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "app/app_state.h"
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

// The tray icon: id "tray", the product name as tooltip, and the menu open / pause_all /
// resume_all / separator / quit.
platform::TrayConfig tray_config();
// Builds the tray with its handlers; the error is the shell's.
std::expected<void, std::string> build_tray(const AppContext& ctx);
// One chosen tray menu item; unknown ids are ignored, and the pause and resume items do nothing
// without a state.
void on_tray_item(const AppContext& ctx, std::string_view id);

// A close request of the main window: quits when closeToTray is off; otherwise (or while there is
// no state yet) hides the window, and the first time in this process tells the user so.
void handle_close_request(const AppContext& ctx);

// Stops every download (when there is a state) and ends the program with exit code 0.
void quit_application(const AppContext& ctx);

}  // namespace kivo::app
