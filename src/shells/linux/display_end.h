#pragma once
// The end of the display: the X server gone, as at the end of a graphical session. GDK's own
// answer is to end the program on the spot (exit code 1, its downloaders killed mid-write); here
// the program's own handler runs instead. It runs on the thread that found the display gone (the
// main one: only it talks to the display), in the middle of whatever that thread was doing, and
// it must end the program itself: nothing may use the display again, so the main loop cannot go
// on. Without a handler, or on a display other than X11's, the end stays GDK's.
#include <functional>

namespace kivo::platform::desktop {

// Runs `handler` when the default display ends. Once the display is open; main context.
void on_display_end(std::function<void()> handler);

}  // namespace kivo::platform::desktop
