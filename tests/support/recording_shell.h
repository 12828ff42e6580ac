#pragma once
// A shell for unit tests of the core: it records everything the core asks of it, answers with
// canned values, and runs posted functions only when the test drains them, on the test's thread.
//
// Threads: every method may be called from any thread. The test's thread that calls drain()
// plays the main context.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace kivo::platform::fake {

class RecordingShell : public Shell {
 public:
  using Clock = std::chrono::steady_clock;

  struct Event {
    std::string name;
    std::string payload;  // compact JSON as emitted
    bool operator==(const Event&) const = default;
  };
  struct Notification {
    std::string title;
    std::string body;
    bool operator==(const Notification&) const = default;
  };
  // A call of the opener, clipboard, asset scope, a picker or the window, with its arguments as
  // text: {"open_url", {"https://..."}}, {"show_window", {}}, {"pick_folder", {}}.
  struct Call {
    std::string name;
    std::vector<std::string> args;
    bool operator==(const Call&) const = default;
  };
  struct Progress {
    TaskbarState state;
    std::uint64_t percent;
    bool operator==(const Progress&) const = default;
  };

  // Runs what post() queued, and what those functions post in turn, in order; gives how many ran.
  std::size_t drain();
  // Drains until `done` holds or `deadline` passes, sleeping between posts and emits; gives
  // whether `done` held.
  bool drain_until(const std::function<bool()>& done, Clock::time_point deadline);
  // The first event so far named `name` whose payload `accept` takes (any, when `accept` is
  // empty), waiting for emits until `deadline`. Does not drain; `accept` must not call the shell.
  std::optional<Event> wait_for_event(std::string_view name, const std::function<bool(const std::string&)>& accept,
                                      Clock::time_point deadline);

  // What was recorded, in call order.
  std::vector<Event> events() const;
  std::vector<Event> events_named(std::string_view name) const;
  std::vector<Notification> notifications() const;
  std::vector<Call> calls() const;
  std::vector<Progress> progress() const;
  std::optional<int> quit_code() const;
  bool window_visible() const;
  std::set<std::filesystem::path> allowed_assets() const;
  std::size_t posted_pending() const;
  // Forgets the recorded events, notifications, calls and progress (not the canned answers).
  void clear_records();

  // Canned answers.
  void set_focused(bool focused);
  void set_clipboard(std::optional<std::string> text);
  // The next answer of that picker, used once; without one the picker answers nothing or [].
  void set_next_folder(std::optional<std::string> folder);
  void set_next_file(std::optional<std::string> file);
  void set_next_files(std::vector<std::string> files);
  // From now on `call` ("open_path", "reveal_path", "open_url", "write_clipboard",
  // "allow_asset") fails with `error`; nothing makes it succeed again.
  void set_failure(const std::string& call, std::optional<std::string> error);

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
  // Recorded as {"build_tray", {id, tooltip, item ids...}}.
  std::expected<void, std::string> build_tray(const TrayConfig& config, std::function<void(std::string_view id)> on_item,
                                              std::function<void()> on_activate) override;
  void set_close_handler(std::function<void()> on_close) override;

  // What the user does to the tray and the window, run on the calling thread: a menu item, a click
  // on the icon, the window's close button (hides the window while no close handler is set).
  void choose_tray_item(std::string_view id);
  void click_tray_icon();
  void request_close();

 private:
  // Records the call and gives the canned failure for it, if any.
  std::expected<void, std::string> record_call(std::string name, std::vector<std::string> args);

  mutable std::mutex mutex_;
  std::condition_variable change_;
  std::uint64_t generation_ = 0;  // counts posts and records, so waiters see that something changed
  std::deque<std::function<void()>> posted_;
  std::vector<Event> events_;
  std::vector<Notification> notifications_;
  std::vector<Call> calls_;
  std::vector<Progress> progress_;
  std::optional<int> quit_code_;
  bool visible_ = false;
  bool focused_ = false;
  std::optional<std::string> clipboard_;
  std::set<std::filesystem::path> assets_;
  std::optional<std::string> next_folder_;
  std::optional<std::string> next_file_;
  std::optional<std::vector<std::string>> next_files_;
  std::map<std::string, std::string, std::less<>> failures_;
  std::function<void(std::string_view)> on_tray_item_;
  std::function<void()> on_tray_activate_;
  std::function<void()> on_close_;
};

}  // namespace kivo::platform::fake
