// The task runtime: slow commands run side by side, never one behind another.
#include "app/task_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kivo::app {
namespace {

using namespace std::chrono_literals;

// A flag that tasks raise and tests wait for, with a deadline.
class Flag {
 public:
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

TEST(TaskRuntime, TasksSpawnedTogetherAfterAnIdleSpellRunSideBySide) {
  for (int round = 0; round < 20; ++round) {
    Flag warmed, release, second_ran;
    TaskRuntime runtime;  // after the flags: it waits for its tasks before they go
    runtime.spawn([&] { warmed.raise(); });
    ASSERT_TRUE(warmed.wait(5s));
    std::this_thread::sleep_for(20ms);  // the one thread is now idle

    runtime.spawn([&] { release.wait(10s); });  // a blocking task, such as a link analysis
    runtime.spawn([&] { second_ran.raise(); });
    const bool ran = second_ran.wait(5s);
    release.raise();
    ASSERT_TRUE(ran) << "round " << round << ": the second task waited behind the first";
  }
}

TEST(TaskRuntime, ManyBlockingTasksAllRunAtOnce) {
  constexpr int kTasks = 12;
  std::atomic<int> running{0};
  Flag all_running, release;
  TaskRuntime runtime;
  for (int i = 0; i < kTasks; ++i)
    runtime.spawn([&] {
      if (++running == kTasks) all_running.raise();
      release.wait(10s);
    });
  const bool ok = all_running.wait(5s);
  release.raise();
  EXPECT_TRUE(ok) << running.load() << " of " << kTasks << " ran";
}

}  // namespace
}  // namespace kivo::app
