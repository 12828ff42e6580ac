// The task runtime: slow commands run side by side, never one behind another.
#include "app/task_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/waiting.h"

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
    ASSERT_TRUE(warmed.wait(testing::kStateDeadline));
    std::this_thread::sleep_for(20ms);  // the one thread is now idle

    // A blocking task, such as a link analysis: it holds its thread for longer than the second
    // task is waited for, so that a second task behind it is never taken for one beside it.
    runtime.spawn([&] { release.wait(2 * testing::kStateDeadline); });
    runtime.spawn([&] { second_ran.raise(); });
    const bool ran = second_ran.wait(testing::kStateDeadline);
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
      release.wait(2 * testing::kStateDeadline);
    });
  const bool ok = all_running.wait(testing::kStateDeadline);
  release.raise();
  EXPECT_TRUE(ok) << running.load() << " of " << kTasks << " ran";
}

}  // namespace
}  // namespace kivo::app
