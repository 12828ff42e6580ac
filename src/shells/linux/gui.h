#pragma once
// The GTK objects of the desktop shell, shared by its source files. Main context only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shells/linux/page_bridge.h"

namespace kivo::platform::desktop {

struct Gui {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  PageSource page;  // what the page's origin serves at /index.html, and the policy
  std::string page_uri;  // the page's own address
  bool delivery_ready = false;  // the web process's delivery module is up (web_process/page_delivery.h)
  bool shown_once = false;
};

// GdkPixbuf from compiled-in PNG bytes; null when they do not decode. Caller owns it.
GdkPixbuf* pixbuf_from_png(std::string_view png);

}  // namespace kivo::platform::desktop
