#pragma once
// A thread that runs one task a while after it starts and again a fixed time after each run ended,
// until its handle is dropped. The follow checker's own timer until the program's periodic loops
// share one ticker. Any thread.
#include <chrono>
#include <functional>
#include <memory>

namespace kivo::follow {

class RepeatTimer {
 public:
  struct Shared;
  explicit RepeatTimer(std::shared_ptr<Shared> shared);
  // Stops the thread after its wait or the run under way, without waiting for it: a run may take
  // minutes, and the thread keeps what the task holds alive until it ends.
  ~RepeatTimer();
  RepeatTimer(const RepeatTimer&) = delete;
  RepeatTimer& operator=(const RepeatTimer&) = delete;

 private:
  std::shared_ptr<Shared> shared_;
};

// Runs `task` on a thread of its own `first` after now, then `every` after each run ended.
std::unique_ptr<RepeatTimer> start_repeat_timer(std::chrono::milliseconds first, std::chrono::milliseconds every,
                                                std::function<void()> task);

}  // namespace kivo::follow
