#pragma once
// The canned answers of stand-in pickers (the web shell's, and the recording shell's in the
// tests): each answer is handed out once. Any thread.
#include <mutex>
#include <optional>
#include <utility>

namespace kivo::platform {

// The answer waiting in `slot` (guarded by `mutex`), which is left empty; nothing when none waits.
template <class Answer>
std::optional<Answer> take_once(std::mutex& mutex, std::optional<Answer>& slot) {
  std::lock_guard lock(mutex);
  return std::exchange(slot, std::nullopt);
}

}  // namespace kivo::platform
