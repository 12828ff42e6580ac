// The file choosers' "Video and audio" filter, without a display.
#include "shells/linux/file_filters.h"

#include <gtest/gtest.h>

namespace kivo::platform::desktop {
namespace {

// media_filter's result is sunk and later unreferenced, so the test owns it and releases it. The
// cases show that only the final extension counts, compared in any letter case; "mp4" with no dot,
// a ".part" suffix and near-miss extensions are rejected.
TEST(MediaFilter, MatchesTheMediaExtensionsInAnyLetterCase) {
  GtkFileFilter* filter = media_filter();
  g_object_ref_sink(filter);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Video and audio");
  struct Case {
    const char* name;
    bool shown;
  };
  const Case cases[] = {
      {"clip.mp4", true},     {"Clip.Mp4", true},     {"CLIP.MP4", true},    {"song.Flac", true},
      {"a.3GP", true},        {"b.Ts", true},         {"voice.oPuS", true},  {"x.y.webm", true},
      {"notes.txt", false},   {"mp4", false},         {"clip.mp4.part", false}, {"clip.mp", false},
      {"clip.mp44", false},   {"clip.m4", false},
  };
  for (const auto& c : cases) {
    // Only the display name is filled in, so the filter has to decide from that name alone.
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = c.name;
    EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, c.shown) << c.name;
  }
  g_object_unref(filter);
}

}  // namespace
}  // namespace kivo::platform::desktop
