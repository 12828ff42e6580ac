// Reading a channel: the video-tab link, the engine's arguments, the entries and the listing made
// of the engine's answer.
#include <gtest/gtest.h>

#include "follow/channel.h"
#include "json/parse.h"

namespace kivo::follow {
namespace {

// For @name, channel/, c/ and user/ paths (in any letter case), the text is trimmed, including
// non-ASCII spaces such as U+3000 and U+00A0, trailing slashes are dropped, and /videos is
// appended.
TEST(NormalizeChannelLink, AddsTheVideoTabToChannelLinksOnly) {
  struct Case {
    const char* link;
    const char* normalized;
  };
  const Case cases[] = {
      {"https://www.youtube.com/@SomeName/", "https://www.youtube.com/@SomeName/videos"},
      {"  https://m.youtube.com/channel/UCabc\t\n", "https://m.youtube.com/channel/UCabc/videos"},
      {"https://youtube.com/c/Name", "https://youtube.com/c/Name/videos"},
      {"HTTPS://WWW.YOUTUBE.COM/USER/Name", "HTTPS://WWW.YOUTUBE.COM/USER/Name/videos"},
      {"https://www.youtube.com/@name///", "https://www.youtube.com/@name/videos"},
      {"\u3000https://www.youtube.com/@name\u00a0", "https://www.youtube.com/@name/videos"},
      // A tab already named, in any letter case: only trimmed.
      {"https://www.youtube.com/@name/videos/", "https://www.youtube.com/@name/videos"},
      {"https://www.youtube.com/@name/Shorts", "https://www.youtube.com/@name/Shorts"},
      {"https://www.youtube.com/@name/STREAMS", "https://www.youtube.com/@name/STREAMS"},
      {"https://www.youtube.com/@name/playlists", "https://www.youtube.com/@name/playlists"},
      {"https://www.youtube.com/@name/featured", "https://www.youtube.com/@name/featured"},
      {"https://www.youtube.com/@name/live//", "https://www.youtube.com/@name/live"},
      // Playlists, watch links, the short-link host and other sites: only trimmed.
      {"https://www.youtube.com/@name/x?list=PL1", "https://www.youtube.com/@name/x?list=PL1"},
      {"https://www.youtube.com/watch?v=abc/", "https://www.youtube.com/watch?v=abc"},
      {"https://youtu.be/@name", "https://youtu.be/@name"},
      {"https://vimeo.com/@name", "https://vimeo.com/@name"},
      {"https://www.youtube.com", "https://www.youtube.com"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_channel_link(c.link), c.normalized) << c.link;
}

// channel_key ignores letter case, including É against é, as well as surrounding spaces, a
// trailing slash and the /videos tab. A different letter such as e still gives another key.
TEST(NormalizeChannelLink, OneChannelHasOneKeyWhateverTheSpelling) {
  const std::string key = channel_key("https://www.youtube.com/@Émile");
  for (const char* other : {"https://www.youtube.com/@Émile", "HTTPS://WWW.YOUTUBE.COM/@ÉMILE/",
                            "  https://www.youtube.com/@émile  ", "https://www.youtube.com/@émile/videos"})
    EXPECT_EQ(channel_key(other), key) << other;
  EXPECT_NE(channel_key("https://www.youtube.com/@emile"), key);
}

TEST(ChannelListingArgs, AreTheEngineArgumentsInOrder) {
  // Only the first 15 items are asked for. The link comes after "--", so a link starting with a
  // dash cannot be taken as an option, and it is already normalised.
  EXPECT_EQ(channel_listing_args("/data/cache", " https://www.youtube.com/@a/ "),
            (std::vector<std::string>{"--ignore-config", "--encoding", "utf-8", "--no-warnings", "--flat-playlist",
                                      "-J", "--playlist-items", "1-15", "--cache-dir", "/data/cache", "--",
                                      "https://www.youtube.com/@a/videos"}));
}

TEST(ChannelEntry, KeepsObjectsWithAnIdAndAWebLink) {
  struct Case {
    const char* item;
    std::optional<ChannelEntry> entry;
  };
  // An entry needs a non-empty string id and an http(s) link, from url or from webpage_url when
  // url is empty or missing. A relative or ftp link is refused. A duration counts only as a JSON
  // number ("60" and true give 0, 1e2 gives 100). A title or thumbnail of the wrong type becomes
  // empty.
  const Case cases[] = {
      {R"({"id":"a","url":"https://x.test/a","title":"T","duration":61.5,
           "thumbnails":[{"url":"https://i.test/s.jpg"},{"url":"https://i.test/l.jpg","height":720}]})",
       ChannelEntry{"a", "https://x.test/a", "T", "https://i.test/l.jpg", 61.5}},
      {R"({"id":"b","webpage_url":"https://x.test/b","duration":60})", ChannelEntry{"b", "https://x.test/b", "", "", 60}},
      {R"({"id":"c","url":"","webpage_url":"https://x.test/c"})", ChannelEntry{"c", "https://x.test/c", "", "", 0}},
      {R"({"id":"d","url":"https://x.test/d","thumbnails":[{"url":"https://i.test/1"},"last"],"duration":"60"})",
       ChannelEntry{"d", "https://x.test/d", "", "", 0}},
      {R"({"id":"e","url":"https://x.test/e","thumbnails":[{"url":7}],"title":null,"duration":true})",
       ChannelEntry{"e", "https://x.test/e", "", "", 0}},
      {R"({"id":"f","url":"https://x.test/f","thumbnails":[],"duration":1e2})",
       ChannelEntry{"f", "https://x.test/f", "", "", 100}},
      {R"({"id":"","url":"https://x.test/g"})", std::nullopt},
      {R"({"id":7,"url":"https://x.test/h"})", std::nullopt},
      {R"({"url":"https://x.test/i"})", std::nullopt},
      {R"({"id":"j","url":"/watch?v=j"})", std::nullopt},
      {R"({"id":"k","url":"ftp://x.test/k"})", std::nullopt},
      {R"({"id":"l"})", std::nullopt},
      {R"(["l","https://x.test/l"])", std::nullopt},
      {R"("https://x.test/m")", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every text must parse, so a failure below can only come from channel_entry.
    auto item = json::parse_strict(c.item);
    ASSERT_TRUE(item.has_value()) << c.item;
    auto got = channel_entry(*item);
    ASSERT_EQ(got.has_value(), c.entry.has_value()) << c.item;
    if (!got) continue;
    EXPECT_EQ(got->id, c.entry->id);
    EXPECT_EQ(got->url, c.entry->url);
    EXPECT_EQ(got->title, c.entry->title);
    EXPECT_EQ(got->thumbnail, c.entry->thumbnail);
    EXPECT_EQ(got->duration, c.entry->duration);
  }
}

TEST(ReadChannelListing, NamesTheListing) {
  struct Case {
    const char* stdout_text;
    const char* name;
  };
  // The name comes from channel, then uploader, then title. Trailing " - Videos" is removed as
  // often as it repeats, so "Name - Videos - Videos" becomes "Name". A non-string or empty field
  // is passed over.
  const Case cases[] = {
      {R"({"channel":"C","uploader":"U","title":"T"})", "C"},
      {R"({"channel":"","uploader":"U","title":"T"})", "U"},
      {R"({"channel":5,"uploader":"","title":"Name - Videos - Videos"})", "Name"},
      {R"({"title":"Name - Videos x"})", "Name - Videos x"},
      {R"({"title":null})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    // The three fields are the standard output, the error output and whether the run succeeded, as
    // the cases below use them.
    auto listing = read_channel_listing({c.stdout_text, "", true});
    ASSERT_TRUE(listing.has_value()) << c.stdout_text;
    EXPECT_EQ(listing->name, c.name) << c.stdout_text;
  }
}

TEST(ReadChannelListing, TakesTheUsableEntriesInOrder) {
  // Unusable entries, the number 7 among them, are skipped and the order is kept. entries that is
  // not an array, or a top level that is not an object, gives an empty listing rather than an
  // error.
  auto listing = read_channel_listing({R"(
    {"entries":[{"id":"3","url":"https://x.test/3"},{"id":"","url":"https://x.test/no"},7,
                {"id":"2","url":"https://x.test/2"},{"id":"1","webpage_url":"https://x.test/1"}]}
  )", "", true});
  ASSERT_TRUE(listing.has_value());
  std::vector<std::string> ids;
  for (const auto& e : listing->entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "2", "1"}));
  EXPECT_TRUE(read_channel_listing({R"({"entries":{"id":"1"}})", "", true})->entries.empty());
  EXPECT_TRUE(read_channel_listing({"[1,2]", "", true})->entries.empty());
  EXPECT_TRUE(read_channel_listing({"\"text\"", "", true})->name.empty());
}

TEST(ReadChannelListing, ErrorsAndAnswersOfAFailedRun) {
  struct Case {
    const char* what;
    programs::ProbeOutput run;
    std::expected<std::size_t, std::string> entries;  // how many, or the error
  };
  // Output that is not JSON always gives the plain message. A failed run whose output has usable
  // entries still counts. Otherwise the first error-output line holding "ERROR:" becomes the
  // message, with every "ERROR: " removed, so "yt: fatal ERROR: here" becomes "yt: fatal here". A
  // lowercase "error:" is not matched.
  const Case cases[] = {
      {"not JSON", {"<html>", "", true}, std::unexpected("Could not read the channel.")},
      {"nothing at all", {"  \n", "", true}, std::unexpected("Could not read the channel.")},
      {"a listing though the run failed", {R"({"entries":[{"id":"a","url":"https://x.test/a"}]})", "ERROR: cut", false},
       1u},
      {"not JSON from a failed run", {"partial {", "ERROR: boom", false}, std::unexpected("Could not read the channel.")},
      // What the engine prints for a link it could not read, with the reason on its error output.
      {"null from a failed run",
       {"null\n", "WARNING: [generic] Falling back\nERROR: [generic] Unable to download webpage: HTTP Error 404\n", false},
       std::unexpected("[generic] Unable to download webpage: HTTP Error 404")},
      {"null from a failed run that names no error", {"null", "", false}, std::unexpected("Could not read the channel.")},
      {"a list from a failed run", {"[1]", "ERROR: gone", false}, std::unexpected("gone")},
      {"a listing of nothing from a failed run", {R"({"title":"T","entries":[null]})", "ERROR: no pages", false},
       std::unexpected("no pages")},
      {"a listing without entries from a failed run", {R"({"title":"T"})", "ERROR: cut", false}, std::unexpected("cut")},
      {"null from a run that succeeded", {"null", "", true}, 0u},
      {"the first error line",
       {"", "WARNING: slow\r\nERROR: [youtube:tab] @nobody: This channel does not exist.\r\nERROR: second\n", false},
       std::unexpected("[youtube:tab] @nobody: This channel does not exist.")},
      {"ERROR anywhere in the line", {" \n", "yt: fatal ERROR: here\n", false}, std::unexpected("yt: fatal here")},
      {"every ERROR: goes", {"", "ERROR: ERROR: x ERROR: y", false}, std::unexpected("x y")},
      {"no error line", {"", "error: lower case\nWarning\n", false}, std::unexpected("Could not read the channel.")},
      {"nothing on either stream", {"", "", false}, std::unexpected("Could not read the channel.")},
  };
  for (const auto& c : cases) {
    auto got = read_channel_listing(c.run);
    ASSERT_EQ(got.has_value(), c.entries.has_value()) << c.what;
    if (got) EXPECT_EQ(got->entries.size(), *c.entries) << c.what;
    else EXPECT_EQ(got.error(), c.entries.error()) << c.what;
  }
}

}  // namespace
}  // namespace kivo::follow
