#pragma once
// The backstop for a program that is killed outright (kill -9, a crash, the out-of-memory
// killer). Every child is signalled as the program dies (parent-death signal), but a child's own
// children (an engine's ffmpeg) would live on. A small process forked at start holds the read end
// of a pipe whose write end only the program holds; it is told the process group of each child
// started and reaped, and when the pipe ends without a goodbye it ends every group still at work
// as the living program would have: a group started with stop_politely (aria2c, which saves its
// part only when asked) is asked to end, asked again after a second and killed only when it has
// not ended within kStopGrace; any other group is killed at once.
#include <sys/types.h>

namespace kivo::platform::os {

// Forks the watchdog. Call once, on the main thread (the watchdog's own parent-death signal
// follows the forking thread), before other threads are started. Without a watchdog (fork
// failed, or never started) the calls below do nothing.
void start_child_watchdog();

// A child's process group started (before it can start children of its own), `polite` when it
// was started with stop_politely, and reaped. Any thread; callers keep the two in the order they
// happened.
void watch_group(pid_t group, bool polite);
void unwatch_group(pid_t group);

// The orderly end: the watchdog leaves without killing anything.
void dismiss_child_watchdog();

}  // namespace kivo::platform::os
