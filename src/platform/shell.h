#pragma once
// The window shell as the core sees it: events to the page, the window, notifications, the
// opener, the clipboard, the asset scope, pickers and taskbar progress. The desktop shell (GTK +
// WebKitGTK), the web shell (loopback HTTP) and the recording fake of the tests implement it.
//
// Threads: calls marked "any thread" may come from workers; the rest come from the main context
// (the thread that runs the shell's event loop and the main commands).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

enum class TaskbarState { none, normal, paused, error };

// One entry of the tray menu; an empty id is a separator.
struct TrayItem {
  std::string id;
  std::string text;
};

// The tray icon: its id, tooltip and menu, in order.
struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> items;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs `fn` on the main context after everything posted before it. Any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Queues an event with its payload (compact JSON text); the page gets events in emit order.
  // Any thread.
  virtual void emit(std::string_view name, std::string payload_json) = 0;
  // A desktop notification. Any thread.
  virtual void notify(std::string_view title, std::string_view body) = 0;
  // Whether the main window has the input focus. Any thread.
  virtual bool window_focused() = 0;
  // Taskbar progress of the main window; percent is 0 to 100. Any thread.
  virtual void set_taskbar_progress(TaskbarState state, std::uint64_t percent) = 0;

  // Shows the main window, restores it when minimised and gives it the focus. Any thread.
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  // Ends the event loop; the process then exits with `code`. Any thread.
  virtual void quit(int code) = 0;

  // The opener: a path or link with its default handler, or an entry shown in its folder.
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
  virtual std::expected<void, std::string> reveal_path(const std::filesystem::path& path) = 0;
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;

  virtual std::expected<void, std::string> write_clipboard(std::string_view text) = 0;
  // The clipboard's text, or nothing when it holds none.
  virtual std::optional<std::string> read_clipboard() = 0;

  // Lets the page load exactly this file (the player's source).
  virtual std::expected<void, std::string> allow_asset(const std::filesystem::path& file) = 0;

  // Pickers answer once, on the main context; nothing means the user cancelled.
  virtual void pick_folder(std::function<void(std::optional<std::string>)> done) = 0;
  virtual void pick_media_file(std::function<void(std::optional<std::string>)> done) = 0;
  virtual void pick_media_files(std::function<void(std::vector<std::string>)> done) = 0;

  // Builds the tray icon. `on_item` gets the id of the chosen menu item, `on_activate` runs when
  // the icon itself is clicked (where the desktop reports such clicks); both on the main context.
  // Main context, once.
  virtual std::expected<void, std::string> build_tray(const TrayConfig& config,
                                                      std::function<void(std::string_view id)> on_item,
                                                      std::function<void()> on_activate) {
    (void)config, (void)on_item, (void)on_activate;
    return {};
  }
  // Runs `work` on the main context once the page has first loaded, so that what the first paint
  // does not need (the tray, the link scheme's registration) waits for it; at once where there is
  // no page to wait for. Main context.
  virtual void after_page_load(std::function<void()> work) { work(); }
  // What a close request of the main window does instead of closing it; until one is set the
  // window is hidden. The handler runs on the main context. Main context.
  virtual void set_close_handler(std::function<void()> on_close) { (void)on_close; }
};

}  // namespace kivo::platform
