#pragma once
// How many processors this program may run on. Any thread.

namespace kivo::platform::os {

// The logical processors in this process's CPU set (so a program pinned to two runs as on a
// two-processor machine); 0 when the system cannot tell.
unsigned processor_count();

}  // namespace kivo::platform::os
