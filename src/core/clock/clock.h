#pragma once
// Wall-clock time as the program records it. Any thread.
#include <cstdint>

namespace kivo::clock {

// The current Unix time in milliseconds; 0 when the clock is set before 1970.
std::int64_t now_ms();

}  // namespace kivo::clock
