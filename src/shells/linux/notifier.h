#pragma once
// Desktop notifications through libnotify, shown from a thread of their own so a slow or absent
// notification service never holds up the caller. Failures are dropped. Any thread.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

namespace kivo::platform::desktop {

class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  // Starts the sending thread; `icon` is the image file shown with each notification.
  void start(std::string app_name, std::filesystem::path icon);
  void notify(std::string title, std::string body);

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::string, std::string>> queue_;
  std::string app_name_;
  std::filesystem::path icon_;
  bool started_ = false;
};

}  // namespace kivo::platform::desktop
