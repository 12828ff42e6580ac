#pragma once
// The task runtime for slow commands: a pool of threads that grows while every thread is busy
// (blocking work such as link analysis must never wait behind other blocking work) and lets idle
// threads go. Any thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kivo::app {

class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t max_threads = 256);
  ~TaskRuntime();  // waits for running tasks; queued ones still run
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs `task` on a pool thread. A task must not throw; the router wraps command bodies.
  void spawn(std::function<void()> task);

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_gone_;
  std::deque<std::function<void()>> queue_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kivo::app
