#pragma once
// Waiting on conditions with a deadline instead of sleeping, and telling whether a process ended.
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace kivo::testing {

// How long a test waits for a state before it gives up. The state mostly comes within a second;
// on a small machine kept busy by other work, starting a program or a child may take many seconds.
// A wait ends as soon as its state is there, so a long deadline costs only the time a real
// failure takes to show.
inline constexpr std::chrono::seconds kStateDeadline{60};

using Deadline = std::chrono::steady_clock::time_point;
inline Deadline deadline_in(std::chrono::milliseconds d = kStateDeadline) {
  return std::chrono::steady_clock::now() + d;
}

// Polls `done` until it holds or the deadline passes; false when it never held.
inline bool eventually(const std::function<bool()>& done, Deadline deadline = deadline_in()) {
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return eventually(done, deadline_in(limit));
}

// True when no process has that id any more (a zombie waiting for its parent counts as gone).
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

}  // namespace kivo::testing
