#include "app/main_window.h"

#include <atomic>

#include "kivo_version.h"
#include "queue/job_commands.h"

namespace kivo::app {
namespace {

std::atomic<bool> close_notice_shown{false};

}  // namespace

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
      [shell = ctx.shell] { show_main_window(*shell); });
}

void on_tray_item(const AppContext& ctx, std::string_view id) {
  if (id == "open") {
    show_main_window(*ctx.shell);
  } else if (id == "pause_all") {
    if (ctx.state) queue::pause_all_jobs(*ctx.state->downloads);
  } else if (id == "resume_all") {
    if (ctx.state) queue::resume_all_jobs(*ctx.state->downloads);
  } else if (id == "quit") {
    quit_application(ctx);
  }
}

void handle_close_request(const AppContext& ctx) {
  if (ctx.state && !queue::settings_snapshot(*ctx.state->downloads).closeToTray) {
    quit_application(ctx);
    return;
  }
  ctx.shell->hide_window();
  if (close_notice_shown.exchange(true)) return;
  ctx.shell->notify("KIVO is still running",
                    "Downloads continue in the background. Right-click the tray icon to quit.");
}

void quit_application(const AppContext& ctx) {
  if (ctx.state) queue::stop_all(*ctx.state->downloads);
  ctx.shell->quit(0);
}

}  // namespace kivo::app
