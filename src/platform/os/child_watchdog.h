#pragma once
// The backstop for a program that is killed outright (kill -9, a crash). Every child dies with
// the program (parent-death signal), but a child's own children (an engine's ffmpeg) would live
// on. A small process forked at start holds the read end of a pipe whose write end only the
// program holds; it is told the process group of each child started and reaped, and when the pipe
// ends without a goodbye it kills every group still at work.
#include <sys/types.h>

namespace kivo::platform::os {

// Forks the watchdog. Call once, on the main thread (the watchdog's own parent-death signal
// follows the forking thread), before other threads are started. Without a watchdog (fork
// failed, or never started) the calls below do nothing.
void start_child_watchdog();

// A child's process group started (before it can start children of its own) and reaped. Any
// thread; callers keep the two in the order they happened.
void watch_group(pid_t group);
void unwatch_group(pid_t group);

// The orderly end: the watchdog leaves without killing anything.
void dismiss_child_watchdog();

}  // namespace kivo::platform::os
