#pragma once
// The lines a test's child program (a stand-in server, the program itself) prints on its stdout.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/os/process.h"

namespace kivo::testing {

// The next line `out` gives, read a byte at a time so nothing after it is taken; what came by
// `limit`, or before the stream ended, when no whole line did.
inline std::string read_child_line(const platform::os::UniqueFd& out, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(out.get(), &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

}  // namespace kivo::testing
