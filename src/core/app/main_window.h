#pragma once
// The main window, the tray and quitting: bringing the window forward, what closing it does, the
// tray menu and the way out.
//
// Threads: show_main_window from any thread; the rest on the main context.
#include <expected>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "platform/shell.h"

namespace kivo::app {

// Sets the window-shown flag and wakes the automatic update loop (when there is a state), then
// shows, restores and focuses the window.
void show_main_window(const AppContext& ctx);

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

// The program's end: every periodic loop stops, and every download is paused and saved.
void shut_down(AppState& state);
// Shuts down (when there is a state) and ends the program with exit code 0.
void quit_application(const AppContext& ctx);

}  // namespace kivo::app
