#pragma once
// The web shell: the program without a window, for headless runs and browser tests. The page is
// served on 127.0.0.1 and talks to the core over plain HTTP; a plain GLib main loop is the main
// context.
//
// HTTP surface (every request needs the token in the X-Kivo-Token header, or as the `token` query
// parameter for GET /, GET /events and GET /asset, and a Host of 127.0.0.1:PORT or
// localhost:PORT; anything else is answered 403):
//   GET  /, /index.html     the compiled-in page with the bridge script that defines window.kivo,
//                           under the page's content security policy (the bridge let in by hash)
//   POST /invoke/<command>  body: JSON arguments ({} when empty); always 200 with
//                           {"ok":true,"value":...} or {"ok":false,"error":"..."}; the command
//                           name is taken as it stands (case-sensitive, not percent-decoded)
//   GET  /events            server-sent events, "event: <name>" and "data: <payload>", in emit order
//   GET  /asset?path=P      a file the core allowed with allow_asset (byte ranges supported)
//   GET  /shell/log         the stand-ins' call log, a JSON array of {"call":...,"args":[...]}
//   POST /shell/clipboard   {"text":"..."} or {"text":null}: sets the clipboard
//   POST /shell/pick        {"folder":"..."}, {"file":"..."} or {"files":[...]}: the next answer
//                           of that picker
//   POST /shell/focus       {"focused":true|false}: what window_focused() answers
//   POST /shell/tray        {"item":"<id>"} chooses a tray menu item, {"activate":true} clicks
//                           the icon
//   POST /shell/close       a close request of the window, as the desktop's close button sends
//   POST /shell/handover    a browser hand-over, the body as the browser bridge's POST /add takes
//                           it; answered with the handover handler's status and JSON (404 without
//                           one)
//   GET  /app.js, /app.css  the page's other files, as the page table holds them (Host checked, no
//                           token needed)
//
// The page's window.kivo: invoke(command, args) gives a promise of the value that rejects with the
// error text; listen(event, handler) gives a promise of an unlisten function, and the handler
// gets {event, payload}; listen("events-resumed", handler) hears each time the event stream opens
// again after it was closed, when events may have been missed; assetUrl(path) gives the GET
// /asset address of a local file.
//
// Stand-ins for the desktop's services (each call is appended to the call log):
//   opener         open_path, reveal_path, open_url succeed without opening anything
//   clipboard      an in-memory text, none at start; set by write_clipboard or /shell/clipboard;
//                  read_clipboard is logged too
//   asset scope    allow_asset adds the file to the set GET /asset may serve
//   pickers        answer the canned answer set through /shell/pick (used once), else nothing
//                  (folder, file) or an empty list (files); always later, on the main context
//   notifications  notify is only logged
//   taskbar        set_taskbar_progress is only logged, as ["none"|"normal"|"paused"|"error", percent]
//   window         show_window and hide_window are only logged; window_focused() is false until
//                  a test sets it through /shell/focus
//   quit           logged with its code, then ends run()
//   tray           build_tray is logged as ["tray", tooltip, [item ids]]; its handlers run
//                  through /shell/tray
//   close          /shell/close runs the close handler (hides the window when none is set)
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/command.h"
#include "app/shell_host.h"
#include "loopback/guard.h"
#include "shells/main_queue.h"

namespace kivo::loopback {
class Server;
}  // namespace kivo::loopback

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace kivo::platform::web {

class WebShell : public app::ShellHost {
 public:
  // `port` is where start() listens; 0 picks a free one.
  explicit WebShell(std::uint16_t port = 0);
  // Stops serving. Functions still queued by post() are dropped without running.
  ~WebShell() override;
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  // The command handler; set it before start(). Without one every command is not found.
  void set_invoke_handler(app::InvokeHandler handler) override;
  // The page served at "/" (the bridge script is added to it). Any thread.
  void set_page(std::string html);

  // Listens on 127.0.0.1 at the constructor's port and serves from a thread of its own; the
  // error says why it could not listen. Call once, from the main thread.
  std::expected<void, std::string> start() override;
  // The same on `port` instead; gives url_line().
  std::expected<std::string, std::string> start(std::uint16_t port);
  // "web shell: http://127.0.0.1:PORT/?token=TOKEN", the line the program prints on start.
  std::string url_line() const;
  std::string ready_line() const override { return url_line(); }
  // "http://127.0.0.1:PORT/?token=TOKEN".
  std::string url() const;
  std::uint16_t port() const;
  // 32 lower-case hex digits, fresh for every shell.
  const std::string& token() const { return token_; }

  // Runs the main context on the calling thread until quit(); gives quit's code.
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

  // POST /shell/handover: lets tests hand links over the way the browser extension does.
  void set_handover_handler(HandoverHandler handler) override;

 private:
  // Host, then token, then the routes below.
  loopback::Guard guard();
  bool authorised(const loopback::Request& request) const;
  // The routes.
  void invoke(const loopback::Request& request, const loopback::Responder& responder);
  void serve_page(const loopback::Request& request, const loopback::Responder& responder);
  void serve_page_file(const loopback::Request& request, const loopback::Responder& responder);
  void open_events(const loopback::Request& request, const loopback::Responder& responder);
  void serve_asset(const loopback::Request& request, const loopback::Responder& responder);
  void serve_log(const loopback::Request& request, const loopback::Responder& responder);
  void steer(const loopback::Request& request, const loopback::Responder& responder);
  void hand_over(const loopback::Request& request, const loopback::Responder& responder);
  // Appends one entry (a compact JSON object) to the call log.
  void record(std::string entry);
  std::string log_json() const;
  // Applies a POST /shell/... body; gives the error text when the body does not fit.
  std::optional<std::string> set_from_test(const std::string& path, const std::string& body);
  // Runs a tray item, the tray click or a close request for POST /shell/tray and /shell/close.
  std::optional<std::string> trigger_from_test(const std::string& path, const std::string& body);

  GMainContext* context_;
  GMainLoop* loop_;
  std::atomic<int> exit_code_{0};
  std::uint16_t wanted_port_;
  const std::string token_;
  const std::string policy_;  // the page's content security policy, with the bridge's hash
  app::InvokeHandler handler_;
  std::atomic<bool> focused_{false};

  MainQueue posted_;

  // Each guards one read or one update.
  mutable std::mutex mutex_;
  std::string page_;
  std::deque<std::string> log_;  // compact JSON objects, in call order; the newest kLogLimit
  std::optional<std::string> clipboard_;
  std::set<std::filesystem::path> assets_;
  std::optional<std::string> next_folder_;
  std::optional<std::string> next_file_;
  std::optional<std::vector<std::string>> next_files_;
  std::function<void(std::string_view)> on_tray_item_;
  std::function<void()> on_tray_activate_;
  std::function<void()> on_close_;
  HandoverHandler on_handover_;

  // Last, so it stops (and stops calling into this shell) before the members above go.
  std::unique_ptr<loopback::Server> server_;
};

}  // namespace kivo::platform::web
