/*
 * Counts the processors this process may run on, from its affinity mask, else the hardware's
 * count.
 */
#include "platform/os/processors.h"

#include <sched.h>

#include <thread>

namespace kivo::platform::os {

unsigned processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace kivo::platform::os
