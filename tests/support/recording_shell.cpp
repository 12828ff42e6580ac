/*
 * A fake platform shell that records every emitted event, notification, taskbar progress update
 * and platform call under one mutex, and runs posted work only when a test drains it. Each record
 * or post bumps a generation counter and wakes a condition variable, so drain_until and
 * wait_for_event can block until something changes or a deadline passes. Tests set per-call
 * failures, focus, clipboard text and picker answers beforehand. Pickers deliver their answers
 * through post, so those callbacks run only inside a drain. Tray and close callbacks are stored,
 * and choose_tray_item, click_tray_icon and request_close fire them.
 */
#include "support/recording_shell.h"

#include <utility>

#include "shells/canned_answer.h"

namespace kivo::platform::fake {

// Each function is popped under the lock but called outside it, so a function that posts again
// gets picked up by this same drain. The result counts every function run: one that posts one more
// gives 2.
std::size_t RecordingShell::drain() {
  std::size_t ran = 0;
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) break;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
    ++ran;
  }
  return ran;
}

// The generation is read before draining, so a record made while the drain or done() runs still
// counts as a change and the wait cannot miss it. The loop drains, checks done(), then sleeps
// until a new record, a new post or the deadline.
bool RecordingShell::drain_until(const std::function<bool()>& done, Clock::time_point deadline) {
  while (true) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      seen = generation_;
    }
    drain();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    // With a predicate, wait_until gives false only when the deadline passed with nothing new; a
    // last drain then lets work posted at the edge still count.
    if (!change_.wait_until(lock, deadline, [&] { return generation_ != seen || !posted_.empty(); })) {
      lock.unlock();
      drain();
      return done();
    }
  }
}

// Events recorded before the call count too, since the whole list is scanned on every wake-up. It
// gives the first event with this name that accept takes; an empty accept takes any, and nothing
// is given if none matches by the deadline. accept runs with the mutex held, so it must not call
// into this shell.
std::optional<RecordingShell::Event> RecordingShell::wait_for_event(
    std::string_view name, const std::function<bool(const std::string&)>& accept, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  std::optional<Event> found;
  change_.wait_until(lock, deadline, [&] {
    for (const auto& event : events_) {
      if (event.name == name && (!accept || accept(event.payload))) {
        found = event;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<RecordingShell::Event> RecordingShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordingShell::Event> RecordingShell::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> named;
  for (const auto& event : events_) {
    if (event.name == name) named.push_back(event);
  }
  return named;
}

std::vector<RecordingShell::Notification> RecordingShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<RecordingShell::Call> RecordingShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<RecordingShell::Progress> RecordingShell::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

std::optional<int> RecordingShell::quit_code() const {
  std::lock_guard lock(mutex_);
  return quit_code_;
}

bool RecordingShell::window_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

std::set<std::filesystem::path> RecordingShell::allowed_assets() const {
  std::lock_guard lock(mutex_);
  return assets_;
}

std::size_t RecordingShell::posted_pending() const {
  std::lock_guard lock(mutex_);
  return posted_.size();
}

// Only the four record lists are emptied. Posted work, failures, window, focus, clipboard, assets
// and quit code stay as they were.
void RecordingShell::clear_records() {
  std::lock_guard lock(mutex_);
  events_.clear();
  notifications_.clear();
  calls_.clear();
  progress_.clear();
}

void RecordingShell::set_focused(bool focused) {
  std::lock_guard lock(mutex_);
  focused_ = focused;
}

void RecordingShell::set_clipboard(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(text);
}

void RecordingShell::set_next_folder(std::optional<std::string> folder) {
  std::lock_guard lock(mutex_);
  next_folder_ = std::move(folder);
}

void RecordingShell::set_next_file(std::optional<std::string> file) {
  std::lock_guard lock(mutex_);
  next_file_ = std::move(file);
}

void RecordingShell::set_next_files(std::vector<std::string> files) {
  std::lock_guard lock(mutex_);
  next_files_ = std::move(files);
}

// With an error, every later call of that name gives it, and the call is still recorded. Without
// one, that call succeeds again.
void RecordingShell::set_failure(const std::string& call, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  if (error) {
    failures_[call] = std::move(*error);
  } else {
    failures_.erase(call);
  }
}

// The notify comes after the unlock, and it wakes both drain_until and wait_for_event.
void RecordingShell::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
    ++generation_;
  }
  change_.notify_all();
}

void RecordingShell::emit(std::string_view name, std::string payload_json) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{std::string(name), std::move(payload_json)});
    ++generation_;
  }
  change_.notify_all();
}

void RecordingShell::notify(std::string_view title, std::string_view body) {
  {
    std::lock_guard lock(mutex_);
    notifications_.push_back(Notification{std::string(title), std::string(body)});
    ++generation_;
  }
  change_.notify_all();
}

bool RecordingShell::window_focused() {
  std::lock_guard lock(mutex_);
  return focused_;
}

void RecordingShell::set_taskbar_progress(TaskbarState state, std::uint64_t percent) {
  {
    std::lock_guard lock(mutex_);
    progress_.push_back(Progress{state, percent});
    ++generation_;
  }
  change_.notify_all();
}

// The window is marked visible even when a failure is set for show_window, because the recorded
// outcome is dropped.
void RecordingShell::show_window() {
  {
    std::lock_guard lock(mutex_);
    visible_ = true;
  }
  (void)record_call("show_window", {});
}

void RecordingShell::hide_window() {
  {
    std::lock_guard lock(mutex_);
    visible_ = false;
  }
  (void)record_call("hide_window", {});
}

void RecordingShell::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    quit_code_ = code;
  }
  (void)record_call("quit", {std::to_string(code)});
}

std::expected<void, std::string> RecordingShell::open_path(const std::filesystem::path& path) {
  return record_call("open_path", {path.string()});
}

std::expected<void, std::string> RecordingShell::reveal_path(const std::filesystem::path& path) {
  return record_call("reveal_path", {path.string()});
}

std::expected<void, std::string> RecordingShell::open_url(std::string_view url) {
  return record_call("open_url", {std::string(url)});
}

// The clipboard changes only when the call succeeds, so a write set to fail leaves the old text.
std::expected<void, std::string> RecordingShell::write_clipboard(std::string_view text) {
  auto outcome = record_call("write_clipboard", {std::string(text)});
  if (outcome) {
    std::lock_guard lock(mutex_);
    clipboard_ = std::string(text);
  }
  return outcome;
}

// A failure set for read_clipboard is recorded but does not stop the stored text being given.
std::optional<std::string> RecordingShell::read_clipboard() {
  (void)record_call("read_clipboard", {});
  std::lock_guard lock(mutex_);
  return clipboard_;
}

std::expected<void, std::string> RecordingShell::allow_asset(const std::filesystem::path& file) {
  auto outcome = record_call("allow_asset", {file.string()});
  if (outcome) {
    std::lock_guard lock(mutex_);
    assets_.insert(file);
  }
  return outcome;
}

void RecordingShell::pick_folder(std::function<void(std::optional<std::string>)> done) {
  (void)record_call("pick_folder", {});
  // The answer is captured when the pick is asked for, not when done runs. So setting a new folder
  // before the drain does not change this answer.
  post([done = std::move(done), answer = take_once(mutex_, next_folder_)] { done(answer); });
}

void RecordingShell::pick_media_file(std::function<void(std::optional<std::string>)> done) {
  (void)record_call("pick_media_file", {});
  post([done = std::move(done), answer = take_once(mutex_, next_file_)] { done(answer); });
}

void RecordingShell::pick_media_files(std::function<void(std::vector<std::string>)> done) {
  (void)record_call("pick_media_files", {});
  post([done = std::move(done), answer = take_once(mutex_, next_files_)] {
    // With no answer set, done gets an empty list.
    done(answer.value_or(std::vector<std::string>{}));
  });
}

// The failure is looked up by name before the call is recorded. A failing call is still recorded
// and still bumps the generation.
std::expected<void, std::string> RecordingShell::record_call(std::string name, std::vector<std::string> args) {
  std::expected<void, std::string> outcome;
  {
    std::lock_guard lock(mutex_);
    if (auto failure = failures_.find(name); failure != failures_.end()) outcome = std::unexpected(failure->second);
    calls_.push_back(Call{std::move(name), std::move(args)});
    ++generation_;
  }
  change_.notify_all();
  return outcome;
}

std::expected<void, std::string> RecordingShell::build_tray(const TrayConfig& config,
                                                           std::function<void(std::string_view id)> on_item,
                                                           std::function<void()> on_activate) {
  // The recorded args are the tray id, its tooltip, then each item's id in order.
  std::vector<std::string> args{config.id, config.tooltip};
  for (const auto& item : config.items) args.push_back(item.id);
  {
    // The callbacks are stored even when build_tray is set to fail, so tray clicks still reach
    // them.
    std::lock_guard lock(mutex_);
    on_tray_item_ = std::move(on_item);
    on_tray_activate_ = std::move(on_activate);
  }
  return record_call("build_tray", std::move(args));
}

void RecordingShell::set_close_handler(std::function<void()> on_close) {
  std::lock_guard lock(mutex_);
  on_close_ = std::move(on_close);
}

void RecordingShell::choose_tray_item(std::string_view id) {
  // The callback is copied under the lock and called without it. Because std::mutex is not
  // recursive, this lets the callback call back into the shell without deadlock.
  std::function<void(std::string_view)> on_item;
  {
    std::lock_guard lock(mutex_);
    on_item = on_tray_item_;
  }
  if (on_item) on_item(id);
}

void RecordingShell::click_tray_icon() {
  std::function<void()> on_activate;
  {
    std::lock_guard lock(mutex_);
    on_activate = on_tray_activate_;
  }
  if (on_activate) on_activate();
}

void RecordingShell::request_close() {
  std::function<void()> on_close;
  {
    std::lock_guard lock(mutex_);
    on_close = on_close_;
  }
  // Without a close handler, closing hides the window and records a hide_window call.
  if (on_close) on_close();
  else hide_window();
}

}  // namespace kivo::platform::fake
