#pragma once
// Listens to a running program's /events stream (server-sent events) on a thread of its own and
// keeps every event in arrival order. The constructor returns once the program has answered the
// stream's request: every event emitted from then on reaches it. A connection alone says nothing
// (the kernel accepts it before the program has read the request), and on a busy machine the
// program may take seconds to read it. Given a rate, it takes at most that many bytes a second, as
// a slow page does; given also a time, only for that long after it began, and then all it gets.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/value.h"
#include "support/waiting.h"

namespace kivo::testing {

struct StreamedEvent {
  std::string name;
  json::Value data;
};

class EventStream {
 public:
  EventStream(const std::string& base, const std::string& token, curl_off_t bytes_per_second = 0,
              std::optional<std::chrono::milliseconds> slow_for = std::nullopt)
      : bytes_per_second_(bytes_per_second) {
    if (slow_for) slow_until_ = std::chrono::steady_clock::now() + *slow_for;
    url_ = base + "/events?token=" + token;
    thread_ = std::thread([this] { run(); });
    if (wait_for([&] { return listening_ || ended_; }, kStateDeadline) && listening_) return;
    stop_ = true;
    thread_.join();
    throw std::runtime_error("the program did not answer its event stream at " + base);
  }
  ~EventStream() {
    stop_ = true;
    thread_.join();
  }

  std::vector<StreamedEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Whether the stream is over: the program closed it or went away.
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // Waits until `done` holds over the events seen so far; false when `limit` passed first.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, done);
  }
  // The same, over the events; a stream that ends ends the wait too, as no event comes after.
  bool wait_for_events(const std::function<bool(const std::vector<StreamedEvent>&)>& done,
                       std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return ended_ || done(events_); });
    return done(events_);
  }

 private:
  static size_t on_data(char* p, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<EventStream*>(self_ptr);
    if (self->stop_) return 0;  // ends the transfer
    std::lock_guard lock(self->mutex_);
    self->buffer_.append(p, size * n);
    for (auto end = self->buffer_.find("\n\n"); end != std::string::npos; end = self->buffer_.find("\n\n")) {
      std::string block = self->buffer_.substr(0, end);
      self->buffer_.erase(0, end + 2);
      StreamedEvent e;
      for (std::size_t pos = 0; pos < block.size();) {
        auto nl = block.find('\n', pos);
        std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? block.size() : nl + 1;
        if (line.starts_with("event: ")) e.name = line.substr(7);
        else if (line.starts_with("data: ")) e.data = json::Value::parse(line.substr(6), nullptr, false);
      }
      if (!e.name.empty()) self->events_.push_back(std::move(e));
    }
    self->changed_.notify_all();
    self->throttle(size * n);
    return size * n;
  }
  // Holds the transfer back until `bytes` fit the rate: a steady reader, never a burst to make up
  // for time in which nothing came.
  void throttle(std::size_t bytes) {
    const auto now = std::chrono::steady_clock::now();
    if (bytes_per_second_ <= 0 || (slow_until_ && now >= *slow_until_)) return;
    next_read_ = std::max(next_read_, now) +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(double(bytes) / double(bytes_per_second_)));
    std::this_thread::sleep_until(next_read_);
  }
  // The blank line that ends the answer's head: the program has taken the stream in.
  static size_t on_header(char* p, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<EventStream*>(self_ptr);
    const std::string_view line(p, size * n);
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(self->curl_, CURLINFO_RESPONSE_CODE, &status);
      std::lock_guard lock(self->mutex_);
      self->listening_ = status == 200;
      self->changed_.notify_all();
    }
    return size * n;
  }
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<EventStream*>(self_ptr)->stop_ ? 1 : 0;
  }
  void run() {
    CURL* curl = curl_ = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &EventStream::on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &EventStream::on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &EventStream::on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  std::string url_;
  const curl_off_t bytes_per_second_;  // 0: as fast as it comes
  std::optional<std::chrono::steady_clock::time_point> slow_until_;  // set before the thread starts
  std::chrono::steady_clock::time_point next_read_;  // the stream's thread's own
  CURL* curl_ = nullptr;  // the stream's thread's own
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool listening_ = false;  // the program answered the stream's request
  bool ended_ = false;      // the stream is over (refused, or the program went away)
  std::string buffer_;
  std::vector<StreamedEvent> events_;
};

}  // namespace kivo::testing
