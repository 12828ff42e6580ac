#pragma once
// SIGTERM, SIGINT and SIGHUP (a logout, `kill`, Ctrl+C) as a request to quit, so that the program
// can stop its downloads and save them as its own Quit does instead of vanishing with its
// children still at work.
#include <functional>

namespace kivo::platform::os {

// From now on the first of the three signals calls `handler` on a thread of its own (never in
// signal context); the handler posts the quit to the main context. Every later one changes
// nothing: a session's end may send two at once, and a second Ctrl+C must not cut short the quit
// that lets the downloaders save. (A quit cannot hang: it waits for them kStopGrace at most.)
// Call once.
void route_termination_signals(std::function<void(int signal)> handler);

}  // namespace kivo::platform::os
