#pragma once
// SIGTERM, SIGINT and SIGHUP (a logout, `kill`, Ctrl+C) as a request to quit, so that the program
// can stop its downloads and save them as its own Quit does instead of vanishing with its
// children still at work.
#include <functional>

namespace kivo::platform::os {

// From now on each of the three signals calls `handler` on a thread of its own (never in signal
// context); the handler posts the quit to the main context. Only the first signal is routed: a
// second one ends the program at once, for a quit that hangs. Call once.
void route_termination_signals(std::function<void(int signal)> handler);

}  // namespace kivo::platform::os
