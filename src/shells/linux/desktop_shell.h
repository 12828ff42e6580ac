#pragma once
// The desktop shell: one GTK window "main" holding a WebKitGTK web view with the compiled-in
// page, the tray icon, notifications, the clipboard, the opener and the file choosers.
//
// The page is served from kivo://app/ (index.html, app.js, app.css; anything else 404) under
// the content security policy, sent as a header and as a meta tag. It reaches the program only
// through window.kivo (see page_bridge.h); calls without this run's token, or from a page not
// on our origin, are dropped. Main-frame navigation off our origin is refused; new windows open
// in the user's browser. Local media plays from the loopback media server (media_server.h).
//
// Threads: the GTK main loop on the thread that called start() is the main context. Calls the
// Shell interface marks "any thread" may come from anywhere; the others are carried over to the
// main context when they come from elsewhere.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_config.h"
#include "app/command.h"
#include "app/shell_host.h"
#include "shells/main_queue.h"

namespace kivo::platform::desktop {

class MediaServer;
class Notifier;
class Tray;
struct Gui;

class DesktopShell : public app::ShellHost {
 public:
  // `data_dir` keeps the web view's storage, so the page's local storage survives restarts;
  // `args` are the process's arguments, for GTK's own options.
  DesktopShell(app::AppConfig config, std::filesystem::path data_dir, std::vector<std::string> args = {});
  ~DesktopShell() override;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Opens the display and builds the hidden window with its page; the error says why it cannot
  // (no display). Call once, on the thread that will call run().
  std::expected<void, std::string> start() override;
  // The command handler; set it before run(). Without one every command is not found.
  void set_invoke_handler(app::InvokeHandler handler) override;
  // Runs the GTK main loop until quit(); gives quit's code.
  int run() override;

  void post(std::function<void()> fn) override;
  void emit(std::string_view name, std::string payload_json) override;
  void notify(std::string_view title, std::string_view body) override;
  bool window_focused() override;
  void set_taskbar_progress(TaskbarState state, std::uint64_t percent) override;
  void show_window() override;
  void hide_window() override;
  void quit(int code) override;
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  std::expected<void, std::string> reveal_path(const std::filesystem::path& path) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> write_clipboard(std::string_view text) override;
  std::optional<std::string> read_clipboard() override;
  std::expected<void, std::string> allow_asset(const std::filesystem::path& file) override;
  void pick_folder(std::function<void(std::optional<std::string>)> done) override;
  void pick_media_file(std::function<void(std::optional<std::string>)> done) override;
  void pick_media_files(std::function<void(std::vector<std::string>)> done) override;
  std::expected<void, std::string> build_tray(const TrayConfig& config, std::function<void(std::string_view id)> on_item,
                                              std::function<void()> on_activate) override;
  void set_close_handler(std::function<void()> on_close) override;
  void set_display_lost_handler(std::function<void()> handler) override;
  // At once when the page has loaded or the window is hidden (a hidden view may never finish
  // loading); else on the load, or after a few seconds when it never comes.
  void after_page_load(std::function<void()> work) override;

  // The page's calls and loads, from the GTK signal handlers. Main context.
  void on_page_message(std::string_view message);
  void on_close_request();
  void on_page_loaded();
  // Whether the calling thread runs the main context.
  bool on_main() const;

 private:
  // Queues one text for the page's deliver function; the page gets them in queue order.
  void deliver(std::string message);
  void flush_deliveries();
  // Runs `fn` on the main context and waits for it (at once when already there).
  template <class T>
  T on_main_and_wait(std::function<T()> fn) {
    if (on_main()) return fn();
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future.get();
  }

  app::AppConfig config_;
  std::filesystem::path data_dir_;
  std::vector<std::string> args_;
  std::thread::id main_thread_;
  std::string token_;
  app::InvokeHandler handler_;
  std::function<void()> on_close_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> focused_{false};
  bool load_reported_ = false;
  std::vector<std::function<void()>> after_load_;  // main context only

  MainQueue posted_;

  std::mutex outbox_mutex_;
  std::deque<std::string> outbox_;
  bool flush_scheduled_ = false;

  std::unique_ptr<MediaServer> media_;
  std::shared_ptr<Notifier> notifier_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<Gui> gui_;
  // Brings the web view's font configuration up to date while the web view's processes start.
  std::jthread fonts_settler_;
};

}  // namespace kivo::platform::desktop
