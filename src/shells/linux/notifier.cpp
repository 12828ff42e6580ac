/*
 * Shows desktop notifications on a detached thread. start() stores the app name and icon once and
 * launches that thread; notify() queues a title and body and wakes it. The thread sets up
 * libnotify only when the first message arrives and drops any message it cannot show.
 */
#include "shells/linux/notifier.h"

#include <libnotify/notify.h>

#include <thread>

namespace kivo::platform::desktop {

void Notifier::start(std::string app_name, std::filesystem::path icon) {
  std::lock_guard lock(mutex_);
  // A second start() changes nothing, so only one sending thread ever runs.
  if (started_) return;
  started_ = true;
  app_name_ = std::move(app_name);
  icon_ = std::move(icon);
  // The thread holds the notifier, so it may outlive the shell that started it.
  std::thread([self = shared_from_this()] { self->serve(); }).detach();
}

void Notifier::notify(std::string title, std::string body) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(title), std::move(body));
  }
  wake_.notify_one();
}

void Notifier::serve() {
  // Copied under the lock so the loop can use them without holding it.
  std::string app_name;
  std::filesystem::path icon;
  {
    std::lock_guard lock(mutex_);
    app_name = app_name_;
    icon = icon_;
  }
  bool ready = false;
  while (true) {
    std::pair<std::string, std::string> next;
    {
      std::unique_lock lock(mutex_);
      // Messages queued before start() simply wait here; the predicate also covers spurious
      // wakeups.
      wake_.wait(lock, [this] { return !queue_.empty(); });
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Initialisation is tried again for each message until it succeeds; any message that arrives
    // while it fails is dropped.
    if (!ready) ready = notify_init(app_name.c_str());
    if (!ready) continue;
    std::error_code ec;
    // Checked for each notification, using the error-code form, so a missing or unreadable icon
    // only means no icon is shown.
    const bool has_icon = std::filesystem::exists(icon, ec);
    NotifyNotification* notification =
        notify_notification_new(next.first.c_str(), next.second.c_str(), has_icon ? icon.c_str() : nullptr);
    notify_notification_show(notification, nullptr);
    // Releases this function's reference once the notification has been handed to the service.
    g_object_unref(notification);
  }
}

}  // namespace kivo::platform::desktop
