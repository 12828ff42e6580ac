// The pure readers of the site search: text nodes, clock texts, the web-client walk and its three
// item forms, related videos, Dailymotion and engine entries, suggestion bodies, page numbers.
#include <gtest/gtest.h>

#include <limits>

#include "search/dailymotion.h"
#include "search/engine_search.h"
#include "search/innertube.h"
#include "search/site_search.h"
#include "search/suggestions.h"
#include "support/temp_dir.h"

namespace kivo::search {
namespace {

using json::Value;

// Every address below is built from these hosts, so each expected string shows which Sites field
// supplied each part.
const Sites kSites{.youtube = "https://yt.test", .youtube_thumbnails = "https://img.test",
                   .youtube_suggest = "https://suggest.test", .dailymotion = "https://dm.test"};

// Parses a JSON reply kept in the fakes/search folder under KIVO_TEST_DIR.
Value fixture(const std::string& name) {
  return Value::parse(testing::read_file(std::string(KIVO_TEST_DIR) + "/fakes/search/" + name));
}

// Collects ids in order, so one comparison checks both which items were kept and their order.
std::vector<std::string> ids(const std::vector<Value>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i["id"]);
  return out;
}

// runs concatenates the text of each entry, skipping non-objects and objects without text. A
// string simpleText wins over content and runs, while a non-string simpleText falls through to
// content. A plain string, a runs that is not a list, or an empty object give "", and so does a
// null pointer.
TEST(SearchMappers, NodeText) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"runs": [{"text": "a"}, 5, {"text": "b"}, {"bold": true}]})", "ab"},
      {R"({"simpleText": 3, "content": "x"})", "x"},
      {R"({"simpleText": "s", "content": "x", "runs": [{"text": "r"}]})", "s"},
      {R"("plain")", ""},
      {R"({"runs": {"text": "not a list"}})", ""},
      {R"({})", ""},
  };
  for (const auto& [node, want] : cases) {
    const Value v = Value::parse(node);
    EXPECT_EQ(node_text(&v), want) << node;
  }
  EXPECT_EQ(node_text(nullptr), "");
}

// Colon-separated fields are read as base-60 digits: 1:02:03 gives 1×3600 + 2×60 + 3 = 3723, and
// 1:1:1:1 gives 216000 + 3600 + 60 + 1 = 219661. Spaces around fields are ignored, and an
// unreadable field counts as 0, so 1:xx:03 gives 3603. A minus sign, LIVE, empty text or a lone
// field beyond 64 bits give 0, while 18446744073709551615:59 saturates at the maximum instead of
// wrapping.
TEST(SearchMappers, ClockDuration) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"1:02:03", 3723}, {"4:05", 245}, {" 1 : 02 ", 62}, {"1:xx:03", 3603}, {"LIVE", 0}, {"", 0},
      {"+7", 7}, {"-7", 0}, {"99999999999999999999", 0}, {"1:1:1:1", 219661},
      {"18446744073709551615:59", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_clock_duration(text), want) << text;
}

// Items keep walk order with short-form items after videos, and next is the last continuation
// token met. Video thumbnails are rebuilt from the id on the thumbnail host, and durations come
// from clock text.
TEST(SearchMappers, WebClientSearchPage) {
  const SearchPage page = web_client_page(kSites, fixture("web_search.json"));
  EXPECT_EQ(ids(page.items), (std::vector<std::string>{"abcDEF12345", "liveLIVE0001", "nested00001", "tokenless01",
                                                       "short000001", "short000002"}));
  EXPECT_EQ(page.next, "TOKEN-B") << "the token met last in walk order";
  EXPECT_EQ(page.items[0].dump(),
            R"({"channel":"Chill Channel","channelUrl":"https://yt.test/@chill","duration":3723,"id":"abcDEF12345",)"
            R"("kind":"video","published":"3 weeks ago","thumbnail":"https://img.test/vi/abcDEF12345/mqdefault.jpg",)"
            R"("title":"Lo-fi beats","url":"https://yt.test/watch?v=abcDEF12345","views":"1.2K views"})");
  // A channel path that names another host is not turned into a link.
  EXPECT_EQ(page.items[1]["channelUrl"], "");
  // A live item has duration 0 and keeps its watching text as its views.
  EXPECT_EQ(page.items[1]["kind"], "live");
  EXPECT_EQ(page.items[1]["duration"], 0);
  EXPECT_EQ(page.items[1]["views"], "512 watching");
  // A short keeps a thumbnail the reply supplies and links under /shorts/. Item 5 shows that
  // without one it falls back to hqdefault on the thumbnail host, and missing views become "".
  EXPECT_EQ(page.items[4].dump(),
            R"({"channel":"","duration":0,"id":"short000001","kind":"short","published":"",)"
            R"("thumbnail":"https://pics.example/s1.jpg","title":"A short","url":"https://yt.test/shorts/short000001",)"
            R"("views":"2.1M views"})");
  EXPECT_EQ(page.items[5]["thumbnail"], "https://img.test/vi/short000002/hqdefault.jpg");
  EXPECT_EQ(page.items[5]["views"], "");
}

// i % 8 < 3 makes indexes 0–2, 8–10, 16–18 and 24–26 short-form: 12 shorts and 20 videos. All 20
// videos come first, then only the first 8 shorts, 28 items in all. The eighth short is index 17,
// so id1017 comes last.
TEST(SearchMappers, VideosFirstThenAtMostEightShorts) {
  Value reply = Value::array();
  for (int i = 0; i < 32; ++i) {
    const std::string id = "id" + std::to_string(1000 + i);
    if (i % 8 < 3)  // 12 short-form items among 20 videos
      reply.push_back({{"shortsLockupViewModel", {{"onTap", {{"innertubeCommand", {{"reelWatchEndpoint", {{"videoId", id}}}}}}}}}});
    else
      reply.push_back({{"videoRenderer", {{"videoId", id}}}});
  }
  const auto page = web_client_page(kSites, reply);
  ASSERT_EQ(page.items.size(), 28u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(page.items[i]["kind"], "video");
  EXPECT_EQ(page.items[20]["id"], "id1000");
  EXPECT_EQ(page.items[27]["id"], "id1017") << "the first 8 short-form items, in order";
  EXPECT_FALSE(page.next);
}

// 100000 nested levels go past the walk's depth limit. Both walks return nothing rather than
// failing, while a video three levels down is still found.
TEST(SearchMappers, WalkStopsAtItsDepthLimitWithoutFailing) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"a":[)";
  deep += R"({"videoRenderer":{"videoId":"deep0000001"}})";
  for (int i = 0; i < 100000; ++i) deep += "]}";
  const auto reply = Value::parse(deep);
  EXPECT_TRUE(web_client_page(kSites, reply).items.empty());
  EXPECT_FALSE(find_canonical_base_url(reply));
  const Value shallow = Value::parse(R"({"a":[{"b":{"videoRenderer":{"videoId":"shallow0001"}}}]})");
  EXPECT_EQ(web_client_page(kSites, shallow).items.size(), 1u);
}

TEST(SearchMappers, RelatedVideos) {
  // The current video's id is passed in. The results cover a plain item, a live item whose view
  // text is kept raw, a watch-card item with watching views and no published text, and a compact
  // item whose duration is parsed.
  const auto items = related_results(kSites, fixture("web_next.json"), "abcDEF12345");
  ASSERT_EQ(ids(items), (std::vector<std::string>{"relA0000001", "relLive0001", "relWatch001", "compact0001"}));
  EXPECT_EQ(items[0].dump(),
            R"({"channel":"Rel Channel","channelUrl":"https://yt.test/@relchan","duration":754,"id":"relA0000001",)"
            R"("kind":"video","published":"2 days ago","thumbnail":"https://img.test/vi/relA0000001/mqdefault.jpg",)"
            R"("title":"Related one","url":"https://yt.test/watch?v=relA0000001","views":"1.2M views"})");
  EXPECT_EQ(items[1]["kind"], "live");
  EXPECT_EQ(items[1]["duration"], 0);
  EXPECT_EQ(items[1]["views"], "15K") << "a live item's view text stays as it is";
  EXPECT_EQ(items[2]["channel"], "W Chan");
  EXPECT_EQ(items[2]["views"], "15K watching");
  EXPECT_EQ(items[2]["published"], "");
  EXPECT_EQ(items[3]["duration"], 180);
  EXPECT_EQ(items[3]["views"], "99 views");
  // A contents value that is not an object yields no items rather than an error.
  EXPECT_TRUE(related_results(kSites, Value::parse(R"({"contents": 1})"), "x").empty());
}

TEST(SearchMappers, Dailymotion) {
  const auto doc = fixture("dailymotion.json");
  std::vector<Value> items;
  // Entries for which dailymotion_result gives nothing are dropped; the fixture leaves two.
  for (const auto& e : doc["list"])
    if (auto r = dailymotion_result(e)) items.push_back(*r);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].dump(),
            R"({"channel":"Dm Owner","duration":125,"id":"x8abc","kind":"video","published":"",)"
            R"("thumbnail":"https://s1.dmcdn.example/x.jpg","timestamp":1700000000,"title":"Dm one",)"
            R"("url":"https://www.dailymotion.example/video/x8abc","views":4567})");
  // An entry lacking most fields still maps, with empty texts and zero numbers.
  EXPECT_EQ(items[1].dump(),
            R"({"channel":"","duration":0,"id":"","kind":"video","published":"","thumbnail":"","timestamp":0,)"
            R"("title":"No id","url":"","views":0})");
  // Spaces in the query become +, the commas in the field list become %2C, and each page asks for
  // 20 results.
  EXPECT_EQ(dailymotion_address(kSites, "lo-fi beats", 2),
            "https://dm.test/videos?search=lo-fi+beats&sort=relevance&fields=id%2Ctitle%2Cduration%2Cthumbnail_360_url"
            "%2Cowner.screenname%2Cviews_total%2Ccreated_time%2Curl&limit=20&page=2");
}

TEST(SearchMappers, EngineEntries) {
  const auto yt = [](const char* entry) { return ytdlp_entry_result(kSites, Value::parse(entry)); };
  // An entry without an id gives nothing, and a /shorts/ url marks the item short.
  EXPECT_FALSE(yt(R"({"title": "no id"})"));
  EXPECT_EQ(yt(R"({"id": "abc", "url": "https://yt.test/shorts/abc"})")->at("kind"), "short");
  const auto full = yt(R"({"id": "abc", "title": "T", "uploader": "U", "duration": 212.6, "view_count": 10,
                          "thumbnails": [{"url": "https://other/pic.jpg"}]})");
  // 212.6 is truncated to 212, and the thumbnail is rebuilt from the id instead of taken from the
  // entry's list.
  EXPECT_EQ(full->dump(), R"({"channel":"U","duration":212,"id":"abc","kind":"video","published":"",)"
                          R"("thumbnail":"https://img.test/vi/abc/mqdefault.jpg","title":"T",)"
                          R"("url":"https://yt.test/watch?v=abc","views":10})");
  // channel is preferred over uploader, a negative duration clamps to 0, and a fractional view
  // count becomes 0. In the next check, 1e30 saturates at the 64-bit maximum.
  EXPECT_EQ(yt(R"({"id": "a", "channel": "C", "uploader": "U", "duration": -3, "view_count": 1.5})")->dump(),
            R"({"channel":"C","duration":0,"id":"a","kind":"video","published":"",)"
            R"("thumbnail":"https://img.test/vi/a/mqdefault.jpg","title":"","url":"https://yt.test/watch?v=a","views":0})");
  EXPECT_EQ(yt(R"({"id": "a", "duration": 1e30})")->at("duration"), std::numeric_limits<std::uint64_t>::max());

  // A SoundCloud entry that is not an object gives nothing. t300x300 wins over large, and large
  // over other ids; webpage_url is preferred over url, url is used when it is the only address,
  // and kind is audio.
  const auto sc = [](const char* entry) { return soundcloud_result(Value::parse(entry)); };
  EXPECT_FALSE(sc("[1]"));
  EXPECT_EQ(sc(R"({"thumbnails": [{"id": "small", "url": "s"}, {"id": "large", "url": "l"}]})")->at("thumbnail"), "l");
  EXPECT_EQ(sc(R"({"thumbnails": [{"id": "t300x300", "url": "m"}, {"id": "large", "url": "l"}]})")->at("thumbnail"), "m");
  EXPECT_EQ(sc(R"({"id": "1", "url": "https://sc/api", "webpage_url": "https://sc/page", "uploader": "U",
                   "duration": 30.9, "view_count": 5, "timestamp": 1600000000, "title": "Song"})")->dump(),
            R"({"channel":"U","duration":30,"id":"1","kind":"audio","published":"","thumbnail":"",)"
            R"("timestamp":1600000000,"title":"Song","url":"https://sc/page","views":5})");
  EXPECT_EQ(sc(R"({"url": "https://sc/api"})")->at("url"), "https://sc/api");
}

// Only a body of the form name([query, list, …]) yields suggestions, each taken from the first
// string of a list entry; entries whose first element is not a string are skipped. Plain JSON,
// text before the name, a one-element array, a non-list second element or unparseable content all
// give nothing.
TEST(SearchMappers, SuggestionBodies) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"(window.google.ac.h(["q",[["q one",0,[512]],[5,0],[["x"]],["q two"]],{"k":1}]))", {"q one", "q two"}},
      {R"(["q",[["plain json"]]])", {}},
      {R"()x(["q",[["a"]]])", {}},
      {R"(f(["only one"]))", {}},
      {R"(f(["q",{"a":1}]))", {}},
      {R"(f(not json))", {}},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(parse_suggestions(body), want) << body;
  // Builds 15 suggestions; only the first 10 are kept, so s9 comes last.
  std::string many = R"(f(["q",[)";
  for (int i = 0; i < 15; ++i) many += std::string(i ? "," : "") + "[\"s" + std::to_string(i) + "\"]";
  many += "]])";
  EXPECT_EQ(parse_suggestions(many).size(), 10u);
  EXPECT_EQ(parse_suggestions(many).back(), "s9");
  // The query's space is encoded as +, and the client parameters are fixed.
  EXPECT_EQ(suggest_address(kSites, "lo fi"), "https://suggest.test/complete/search?client=youtube&ds=yt&hl=en&q=lo+fi");
}

TEST(SearchMappers, PageNumbers) {
  // One leading + is accepted and 18446744073709551615 still fits. A leading space, a second +,
  // zero, a minus sign, text, or 18446744073709551616, one past the 64-bit range, all fall back to
  // page 1.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 1}, {"", 1}, {"abc", 1}, {"+3", 3}, {"3", 3}, {" 3", 1}, {"0", 1}, {"-2", 1},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()}, {"18446744073709551616", 1}, {"++3", 1},
  };
  for (const auto& [next, want] : cases) EXPECT_EQ(page_number(next), want) << next.value_or("(none)");
}

TEST(SearchMappers, DuplicatesAndShortForms) {
  std::vector<Value> items = {Value{{"id", "a"}}, Value{{"id", 1}}, Value{{"id", "a"}, {"n", 2}}, Value{{"x", 0}},
                              Value{{"id", "b"}, {"kind", "short"}}};
  // The first item with each text id is kept, in order. Items whose id is missing or not text
  // share one key, so {id:1} stays while {x:0} goes as its duplicate, along with the second "a": 5
  // items become 3.
  dedupe_by_id(items);
  ASSERT_EQ(items.size(), 3u) << "items without a text id count as one id";
  EXPECT_EQ(items[1]["id"], 1);
  EXPECT_TRUE(is_short_item(items[2]));
  // kind must be the string short; an array holding "short" does not count.
  EXPECT_FALSE(is_short_item(Value{{"kind", Value::array({"short"})}}));
}

TEST(SearchMappers, SiteOverrides) {
  // Overrides are comma-separated name=origin pairs, and sites left unnamed keep their defaults.
  auto s = sites_from_text("youtube=http://127.0.0.1:8080,dailymotion=http://localhost:9");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->youtube, "http://127.0.0.1:8080");
  EXPECT_EQ(s->dailymotion, "http://localhost:9");
  EXPECT_EQ(s->youtube_suggest, Sites{}.youtube_suggest);
  // A path after the host, an unknown name, a missing value or an ftp scheme rejects the whole
  // text.
  for (const char* bad : {"youtube=http://h/path", "nosuch=http://h", "youtube", "youtube=ftp://h"})
    EXPECT_FALSE(sites_from_text(bad)) << bad;
}

}  // namespace
}  // namespace kivo::search
