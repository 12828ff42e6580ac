#pragma once
// The file choosers' filters. "Video and audio" lists the media kinds the converter takes, each
// as a pattern that matches the extension in any letter case ("*.[mM][pP]4"): GTK's patterns are
// case-sensitive, and patterns (unlike custom filters) also reach the desktop portal's chooser.
// Main context.
#include <gtk/gtk.h>

namespace kivo::platform::desktop {

// A new "Video and audio" filter; the caller owns it.
GtkFileFilter* media_filter();
// Adds "Video and audio", then "All files" ("*"), to a chooser.
void add_media_filters(GtkFileChooser* chooser);

}  // namespace kivo::platform::desktop
