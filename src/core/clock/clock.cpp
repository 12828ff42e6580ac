/*
 * Reads the system clock as whole milliseconds since the Unix epoch, clamping earlier times to
 * zero.
 */
#include "clock/clock.h"

#include <chrono>

namespace kivo::clock {

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace kivo::clock
