#pragma once
// The resident memory of a process, for tests that print it beside what they check or bound how
// much a process grew.
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace kivo::testing {

// A "<field>: <n> kB" line of /proc/<pid>/status in KiB; -1 when it cannot be read.
inline long status_kib(std::uint32_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  return -1;
}

// The resident memory of process `pid` in KiB now.
inline long resident_kib(std::uint32_t pid) { return status_kib(pid, "VmRSS"); }
// The most it ever was (the high-water mark).
inline long peak_resident_kib(std::uint32_t pid) { return status_kib(pid, "VmHWM"); }

}  // namespace kivo::testing
