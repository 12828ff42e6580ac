/*
 * Drives the window, the tray and quitting. Each action checks for a state before it touches
 * downloads, so it also works before the state is set up.
 */
#include "app/main_window.h"

#include <atomic>

#include "kivo_version.h"
#include "queue/job_commands.h"

namespace kivo::app {
namespace {

// Process-wide, so the background notice appears only once, however many close requests come.
std::atomic<bool> close_notice_shown{false};

}  // namespace

void show_main_window(const AppContext& ctx) {
  if (ctx.state) {
    ctx.state->window_shown.store(true);
    ctx.state->update_wakeup->wake();
  }
  ctx.shell->show_window();
}

platform::TrayConfig tray_config() {
  return platform::TrayConfig{
      .id = "tray",
      .tooltip = kProductName,
      .items = {{"open", std::string("Open ") + kProductName},
                {"pause_all", "Pause all downloads"},
                {"resume_all", "Resume all downloads"},
                {"", ""},
                {"quit", "Quit"}},
  };
}

std::expected<void, std::string> build_tray(const AppContext& ctx) {
  return ctx.shell->build_tray(
      tray_config(), [ctx](std::string_view id) { on_tray_item(ctx, id); },
      [ctx] { show_main_window(ctx); });
}

void on_tray_item(const AppContext& ctx, std::string_view id) {
  if (id == "open") {
    show_main_window(ctx);
  } else if (id == "pause_all") {
    if (ctx.state) queue::pause_all_jobs(*ctx.state->downloads);
  } else if (id == "resume_all") {
    if (ctx.state) queue::resume_all_jobs(*ctx.state->downloads);
  } else if (id == "quit") {
    quit_application(ctx);
  }
}

void handle_close_request(const AppContext& ctx) {
  // With a state and closeToTray off, the program quits; without a state the settings cannot be
  // read, so the window is hidden instead.
  if (ctx.state && !queue::settings_snapshot(*ctx.state->downloads).closeToTray) {
    quit_application(ctx);
    return;
  }
  ctx.shell->hide_window();
  // exchange returns the previous value, so only the first caller sees false and sends the notice.
  if (close_notice_shown.exchange(true)) return;
  ctx.shell->notify("KIVO is still running",
                    "Downloads continue in the background. Right-click the tray icon to quit.");
}

void shut_down(AppState& state) {
  state.stop.request_stop();
  queue::stop_all(*state.downloads);
}

void quit_application(const AppContext& ctx) {
  if (ctx.state) shut_down(*ctx.state);
  ctx.shell->quit(0);
}

}  // namespace kivo::app
