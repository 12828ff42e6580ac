#include "shells/linux/display_end.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <utility>

namespace kivo::platform::desktop {
namespace {

std::function<void()> ending;
std::atomic<bool> ended{false};

// Xlib's answer to a connection that has failed: it ends the program once this returns, so it
// never does.
int display_ended(Display*) {
  if (ended.exchange(true)) {
    for (;;) ::pause();  // another thread found it too: the first one ends the program
  }
  if (ending) ending();
  std::_Exit(1);  // the handler did not end the program: end as GDK would have
}

}  // namespace

void on_display_end(std::function<void()> handler) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  ending = std::move(handler);
  // Process-wide, in place of GDK's, which it installed once as the display opened.
  ::XSetIOErrorHandler(display_ended);
}

}  // namespace kivo::platform::desktop
