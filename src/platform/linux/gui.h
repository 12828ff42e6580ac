#pragma once
// The GTK objects of the desktop shell, shared by its source files. Main context only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace kivo::platform::desktop {

struct Gui {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string policy;  // the page's content security policy
  bool shown_once = false;
};

// GdkPixbuf from compiled-in PNG bytes; null when they do not decode. Caller owns it.
GdkPixbuf* pixbuf_from_png(std::string_view png);

}  // namespace kivo::platform::desktop
