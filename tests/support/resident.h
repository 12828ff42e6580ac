#pragma once
// The resident memory of a process, for tests that print it beside what they check.
#include <cstdint>
#include <fstream>
#include <string>

namespace kivo::testing {

// The resident memory of process `pid` in KiB, from /proc; -1 when it cannot be read.
inline long resident_kib(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

}  // namespace kivo::testing
