#include "app/task_runtime.h"

#include <chrono>
#include <thread>

namespace kivo::app {

namespace {
constexpr auto kIdleTimeout = std::chrono::seconds(10);
}

TaskRuntime::TaskRuntime(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

TaskRuntime::~TaskRuntime() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_gone_.wait(lock, [&] { return threads_ == 0; });
}

void TaskRuntime::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // An idle thread that was woken but has not yet taken its task still counts as idle, so a
  // task needs a new thread whenever the queue holds more tasks than there are idle threads.
  if (queue_.size() <= idle_) {
    wake_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { worker(); }).detach();
  }
}

void TaskRuntime::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, kIdleTimeout, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) all_gone_.notify_all();
}

}  // namespace kivo::app
