/*
 * Builds the file choosers' media filter from a fixed list of extensions, each turned by
 * any_case_pattern into a glob that ignores letter case, and adds it to a chooser followed by a
 * catch-all filter.
 */
#include "shells/linux/file_filters.h"

#include <string>
#include <string_view>

namespace kivo::platform::desktop {
namespace {

// The same list, in the same order, as the page uses to recognise media files.
constexpr const char* kMediaExtensions[] = {"mp4", "mkv", "webm", "mov", "avi", "flv", "wmv", "m4v", "3gp",
                                            "ts",  "mp3", "m4a",  "aac", "wav", "flac", "ogg", "opus", "wma"};

// "*.[mM][pP]4" for "mp4".
std::string any_case_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // Only letters get a bracket pair, so digits stay literal: "3gp" becomes "*.3[gG][pP]" and
    // "mp4" becomes "*.[mM][pP]4".
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

}  // namespace

GtkFileFilter* media_filter() {
  GtkFileFilter* media = gtk_file_filter_new();
  gtk_file_filter_set_name(media, "Video and audio");
  // One pattern for each extension; a GTK filter lets a file through when any of its patterns
  // matches.
  for (const char* extension : kMediaExtensions) gtk_file_filter_add_pattern(media, any_case_pattern(extension).c_str());
  return media;
}

void add_media_filters(GtkFileChooser* chooser) {
  // The chooser takes ownership of each floating filter added here, so neither is freed in this
  // function.
  gtk_file_chooser_add_filter(chooser, media_filter());
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "All files");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(chooser, all);
}

}  // namespace kivo::platform::desktop
