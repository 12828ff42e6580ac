// The site search against loopback stand-ins: the requests as the sites receive them, the paging
// rules, the engine fall-backs and the suggestion and preview look-ups that never fail.
#include "search/site_search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "search/innertube.h"
#include "search/suggestions.h"
#include "support/file_server.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "url/url.h"

namespace kivo::search {
namespace {

using json::Value;
using testing::FileServer;

// Reads a stored site reply from the fakes/search folder under the directory named by
// KIVO_TEST_DIR; the routes below serve these files as the sites' answers.
std::string fixture_text(const std::string& name) {
  return testing::read_file(std::string(KIVO_TEST_DIR) + "/fakes/search/" + name);
}

// An engine that answers every run with the same output and remembers the arguments.
struct FakeEngine {
  // The argument list of each run, in call order, so tests can check the last one or count the
  // runs.
  std::vector<std::vector<std::string>> runs;
  // By default a successful run that lists no entries. Tests overwrite it, including with an
  // unexpected error for a run that fails outright.
  std::expected<EngineOutput, std::string> answer = EngineOutput{R"({"entries": []})", "", true};
  // The runner captures this fake by pointer, so the fake must outlive the services that hold it.
  // The timeout argument is ignored, and "/data/cache" is the cache folder that later appears
  // after --cache-dir in the engine's arguments.
  EngineSearch search() {
    return {[this](const std::vector<std::string>& args, std::chrono::seconds) {
              runs.push_back(args);
              return answer;
            },
            "/data/cache"};
  }
};

// Connections of this machine to `port` on loopback that are open from the client's side.
std::size_t open_connections_to(std::uint16_t port) {
  std::size_t n = 0;
  // Both the IPv4 and IPv6 tables are read. Each row after the heading gives the slot, local
  // address, remote address and state, with addresses as hex ip:port. State "01" is an established
  // connection.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = remote.rfind(':');
      // The port is the hex text after the last colon of the remote address, parsed in base 16
      // before being compared with the server's port.
      if (state == "01" && colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}

class SiteSearchTest : public ::testing::Test {
 protected:
  // The body runs after every member is built, in declaration order, so server.url is ready here.
  // services then holds pointers to this fixture's client and engine, and every site but the
  // thumbnails points at the one loopback server.
  SiteSearchTest() {
    const std::string origin = server.url("");
    services.client = &client;
    services.sites = Sites{.youtube = origin, .youtube_thumbnails = "https://img.test", .youtube_suggest = origin,
                           .dailymotion = origin};
    services.engine = engine.search();
  }
  std::expected<SearchPage, std::string> search(std::string_view site, std::string_view query,
                                                std::optional<std::string> next = std::nullopt) {
    return search_videos(services, site, query, next);
  }
  // Adds to the accumulated list and hands the whole list to the server again, so earlier routes
  // stay served. A test that wants to replace a route first resets routes to an empty array.
  void route(const std::string& path, const std::string& body, int status = 200,
             const std::string& type = "application/json") {
    routes.push_back({{"path", path}, {"body", body}, {"status", status},
                      {"headers", Value::array({Value::array({"Content-Type", type})})}});
    server.routes(routes);
  }

  FileServer server;
  Value routes = Value::array();
  // Built from the same options whose user_agent the tests compare against the request headers.
  SearchClient client{search_client_options()};
  FakeEngine engine;
  SearchServices services;
};

// A query that is blank after trimming gives the empty page for every site, with next serialized
// as null, and neither a request nor an engine run.
TEST_F(SiteSearchTest, BlankQueriesAskNobody) {
  server.routes(Value::array());
  for (const char* site : {"youtube", "soundcloud", "dailymotion"}) {
    auto page = search(site, "   ");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page_json(*page).dump(), R"({"items":[],"next":null})");
  }
  EXPECT_TRUE(server.log().empty());
  EXPECT_TRUE(engine.runs.empty());
}

TEST_F(SiteSearchTest, DailymotionPagesAndItsQuery) {
  route("/videos", fixture_text("dailymotion.json"));
  // Each pair is the token passed in and the next token expected back. A missing, non-numeric or
  // empty token counts as page 1 and gives "2". "+3" is read as 3 and gives "4". Page 49 gives
  // "50", and page 50 gives no next, so 50 is the last page.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, "2"}, {"abc", "2"}, {"", "2"}, {"+3", "4"}, {"49", "50"}, {"50", std::nullopt}};
  for (const auto& [next, want] : cases) {
    auto page = search("dailymotion", " lo-fi beats ", next);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->items.size(), 2u);
    EXPECT_EQ(page->next, want) << next.value_or("(none)");
  }
  const auto log = server.log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0]["method"], "GET");
  // The query is trimmed and its space form-encoded as '+'. The comma-separated field list is
  // percent-encoded. limit=20 and page=1 come from the first case, which has no token.
  EXPECT_EQ(log[0]["path"],
            "/videos?search=lo-fi+beats&sort=relevance&fields=id%2Ctitle%2Cduration%2Cthumbnail_360_url"
            "%2Cowner.screenname%2Cviews_total%2Ccreated_time%2Curl&limit=20&page=1");
  // The fourth request, made with "+3", asked for page 3.
  EXPECT_TRUE(log[3]["path"].get<std::string>().ends_with("&page=3"));
  EXPECT_EQ(log[0]["headers"]["user-agent"], search_client_options().user_agent);
  EXPECT_TRUE(engine.runs.empty());
}

TEST_F(SiteSearchTest, DailymotionFailures) {
  // A JSON array with status 200 is not an error.
  route("/videos", "[1, 2]");
  auto page = search("dailymotion", "x");
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->items.empty()) << "JSON that is not an object is an empty page";

  // The failures name what went wrong, never the request's address (it holds the query).
  const std::tuple<int, const char*, const char*> failures[] = {
      {400, "{}", "Dailymotion answered with HTTP status 400."},
      {503, "{}", "Dailymotion answered with HTTP status 503."},
      {599, "<html>", "Dailymotion answered with HTTP status 599."},
      {200, "<html>", "The answer from Dailymotion could not be read as JSON."},
  };
  // Each case replaces the routes so only the failing answer is served. A status outside the usual
  // range such as 599 is still reported by number, while status 200 with HTML fails as unreadable
  // JSON.
  for (const auto& [status, body, want] : failures) {
    routes = Value::array();
    route("/videos", body, status);
    page = search("dailymotion", "x");
    ASSERT_FALSE(page) << status;
    EXPECT_EQ(page.error(), want);
  }

  // Only the message prefix is checked; the text after it is left open.
  services.sites.dailymotion = "http://127.0.0.1:1";
  page = search("dailymotion", "x");
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().starts_with("Could not reach Dailymotion: ")) << page.error();
}

TEST_F(SiteSearchTest, YoutubeWebClientRequestAndPage) {
  // The route includes the query string, so the server matches the whole request target.
  route("/youtubei/v1/search?prettyPrint=false", fixture_text("web_search.json"));
  auto page = search("youtube", "  lo-fi  ");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->items.size(), 6u);
  EXPECT_EQ(page->next, "TOKEN-B");
  // Watch links are built on the configured youtube origin, here the loopback server.
  EXPECT_EQ(page->items[0]["url"], server.url("/watch?v=abcDEF12345"));

  // Site names are matched case-sensitively: "SoundCloud" sends a POST continuation with TOKEN-B
  // rather than an engine run.
  auto later = search("SoundCloud", "lo-fi", "TOKEN-B");  // any other site text is YouTube
  ASSERT_TRUE(later) << later.error();
  const auto log = server.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "POST");
  std::vector<std::string> names;
  // header_list keeps the order in which headers were sent. at gives a header's index, or
  // names.size() when it is absent, so the last check proves Origin is present and the chain
  // proves the order of the three headers.
  for (const auto& h : log[0]["header_list"]) names.push_back(h[0]);
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("X-Youtube-Client-Name"), at("X-Youtube-Client-Version"));
  EXPECT_LT(at("X-Youtube-Client-Version"), at("Origin"));
  EXPECT_LT(at("Origin"), static_cast<long>(names.size()));
  EXPECT_EQ(log[0]["headers"]["x-youtube-client-name"], "1");
  EXPECT_EQ(log[0]["headers"]["x-youtube-client-version"], "2.20251105.01.00");
  EXPECT_EQ(log[0]["headers"]["origin"], server.url(""));
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
  // Both bodies share this context. The first carries the trimmed query and the second only the
  // continuation token. They are compared as parsed JSON, so key order and spacing do not matter.
  const std::string context = R"({"client":{"clientName":"WEB","clientVersion":"2.20251105.01.00","hl":"en"}})";
  EXPECT_EQ(Value::parse(log[0]["body"].get<std::string>()), Value::parse(R"({"context":)" + context + R"(,"query":"lo-fi"})"));
  EXPECT_EQ(Value::parse(log[1]["body"].get<std::string>()),
            Value::parse(R"({"context":)" + context + R"(,"continuation":"TOKEN-B"})"));
  EXPECT_TRUE(engine.runs.empty());
}

TEST_F(SiteSearchTest, YoutubeFallsBackToTheEngine) {
  // Entries without an id are dropped: three entries come in, two are kept.
  engine.answer = EngineOutput{R"({"entries": [{"id": "eng1"}, {"title": "no id"}, {"id": "eng2"}]})", "", true};
  // A reply that carries a continuation token but no video items.
  const std::string empty_reply = R"({"contents": {"continuationItemRenderer": {"continuationEndpoint":
                                     {"continuationCommand": {"token": "LATER"}}}}})";
  route("/youtubei/v1/search?prettyPrint=false", empty_reply);

  // A first page without items: the engine's results, and no further page.
  auto first = search("youtube", "rain");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->items.size(), 2u);
  EXPECT_FALSE(first->next);
  ASSERT_EQ(engine.runs.size(), 1u);
  // The query goes last, prefixed with ytsearch30:.
  EXPECT_EQ(engine.runs[0].back(), "ytsearch30:rain");

  // A later page without items is the end of the list; the engine is not asked.
  auto later = search("youtube", "rain", "T1");
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE(later->items.empty());
  // The web reply's continuation token is kept even though the page has no items.
  EXPECT_EQ(later->next, "LATER");
  EXPECT_EQ(engine.runs.size(), 1u);

  // The engine fails too: the empty web page stands.
  engine.answer = EngineOutput{"", "WARNING: x\nERROR: Unable to download\n", false};
  first = search("youtube", "rain");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->items.empty());
  // The web page's token survives because the engine gave nothing to replace it.
  EXPECT_EQ(first->next, "LATER");

  // A later page whose request fails gives the engine's first page.
  routes = Value::array();
  // The later page now gets a 404; the engine answers with its first page, which has no next
  // token.
  route("/youtubei/v1/search?prettyPrint=false", "{}", 404);
  engine.answer = EngineOutput{R"({"entries": [{"id": "eng1"}]})", "", true};
  later = search("youtube", "rain", "T1");
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->items.size(), 1u);
  EXPECT_FALSE(later->next);

  // Both fail: the engine's error text, not the web request's.
  engine.answer = EngineOutput{"", "WARNING: x\r\nERROR: Unable to download\r\n", false};
  auto failed = search("youtube", "rain");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Unable to download");
}

TEST_F(SiteSearchTest, SoundcloudPagesThroughTheEngine) {
  Value entries = Value::array();
  // Twenty entries, a full page.
  for (int i = 0; i < 20; ++i) entries.push_back({{"id", std::to_string(i)}});
  engine.answer = EngineOutput{Value{{"entries", entries}}.dump(), "", true};
  // Page 2 asks for 40 results and keeps items 21-40, that is (2-1)*20+1 to 2*20. The next token
  // is "3" because a full page of 20 came back.
  auto page = search("soundcloud", " rain ", "2");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->next, "3");
  EXPECT_EQ(engine.runs.back(),
            (std::vector<std::string>{"--ignore-config", "--encoding", "utf-8", "--no-warnings", "--flat-playlist", "-J",
                                      "--cache-dir", "/data/cache", "--playlist-items", "21-40", "scsearch40:rain"}));
  // Page 10 keeps items 181-200 and offers no next page even though it is full.
  page = search("soundcloud", "rain", "10");
  EXPECT_FALSE(page->next) << "at most 10 pages";
  EXPECT_EQ(engine.runs.back()[9], "181-200");
  // Nineteen hits on page 1: fewer than 20 ends the list, and the request asks for 20 items, 1-20.
  entries.erase(entries.begin());
  engine.answer = EngineOutput{Value{{"entries", entries}}.dump(), "", true};
  EXPECT_FALSE(search("soundcloud", "rain")->next) << "19 hits are the last page";
  EXPECT_EQ(engine.runs.back().back(), "scsearch20:rain");
  EXPECT_EQ(engine.runs.back()[9], "1-20");

  // Hand-made page numbers past the last offered page never reach the engine, even where 20 times
  // the number no longer fits.
  const auto runs = engine.runs.size();
  // "11" is one past the last page. 922337203685477581 times 20 is 18446744073709551620, past both
  // the signed and unsigned 64-bit range, and the last value is the unsigned maximum itself. The
  // refusal quotes the token as it was given.
  for (const char* next : {"11", "922337203685477581", "18446744073709551615"}) {
    auto refused = search("soundcloud", "rain", next);
    ASSERT_FALSE(refused) << next;
    EXPECT_EQ(refused.error(), fmt::format("SoundCloud search has no page {}: it offers pages 1 to 10.", next));
  }
  EXPECT_EQ(engine.runs.size(), runs);
}

TEST_F(SiteSearchTest, EngineOutputRules) {
  // Each EngineOutput is standard output, error output and a success flag. A run with no usable
  // answer and no ERROR line gives a generic message. A repeated "ERROR: " prefix is stripped down
  // to the reason. A failed run still yields its entries when they are listed, non-objects
  // included. An unexpected error from the runner passes through unchanged.
  const std::pair<std::expected<EngineOutput, std::string>, std::expected<std::size_t, std::string>> cases[] = {
      {EngineOutput{"", "", true}, std::unexpected("Search failed - please try again.")},
      {EngineOutput{"not json", "", false}, std::unexpected("Search failed - please try again.")},
      {EngineOutput{"", "ERROR: ERROR: Unable to download", false}, std::unexpected("Unable to download")},
      {EngineOutput{"  ", "nothing useful", false}, std::unexpected("Search failed")},
      {EngineOutput{R"({"title": "no entries"})", "", true}, 0u},
      {EngineOutput{R"( {"entries": [{"id": "1"}, 2]} )", "", false}, 2u},
      // A failed run whose answer lists nothing: the engine's reason, not an empty page.
      {EngineOutput{"null", "ERROR: [generic] Unable to download webpage: HTTP Error 404", false},
       std::unexpected("[generic] Unable to download webpage: HTTP Error 404")},
      {EngineOutput{"null", "", false}, std::unexpected("Search failed")},
      {EngineOutput{"[]", "ERROR: gone", false}, std::unexpected("gone")},
      {EngineOutput{R"({"entries": [null]})", "ERROR: Unable to download API page", false},
       std::unexpected("Unable to download API page")},
      {EngineOutput{R"({"id": "rain"})", "ERROR: cut", false}, std::unexpected("cut")},
      {EngineOutput{"null", "", true}, 0u},
      {EngineOutput{R"({"entries": [null]})", "", true}, 1u},
      {std::unexpected("This link took too long to read. Please try again."),
       std::unexpected("This link took too long to read. Please try again.")},
  };
  for (const auto& [output, want] : cases) {
    engine.answer = output;
    // A fresh EngineSearch for each case, so each run returns the answer just set.
    auto entries = run_search_tool(engine.search(), "scsearch20:x", std::nullopt);
    if (want) {
      ASSERT_TRUE(entries) << entries.error();
      EXPECT_EQ(entries->size(), *want);
    } else {
      ASSERT_FALSE(entries);
      EXPECT_EQ(entries.error(), want.error());
    }
  }
}

TEST_F(SiteSearchTest, RelatedVideos) {
  route("/youtubei/v1/next?prettyPrint=false", fixture_text("web_next.json"));
  // These ids are rejected before any request: too short, 21 characters, with spaces, with
  // slashes. The accepted id below has 11 characters.
  for (const char* bad : {"abc", "abcdefghijklmnopqrstu", "abc def ghi", "abc/../def"}) {
    auto r = search_related(client, services.sites, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Not a YouTube video.");
  }
  EXPECT_TRUE(server.log().empty());
  routes = Value::array();
  route("/youtubei/v1/next?prettyPrint=false", "{}", 500);
  auto failed = search_related(client, services.sites, "abcDEF12345");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "YouTube answered with HTTP status 500.");
  routes = Value::array();
  route("/youtubei/v1/next?prettyPrint=false", fixture_text("web_next.json"));
  // Surrounding spaces and the newline are trimmed, and the body sends the trimmed id as videoId.
  auto items = search_related(client, services.sites, "  abcDEF12345\n");
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(items->size(), 4u);
  EXPECT_EQ(Value::parse(server.log().back()["body"].get<std::string>())["videoId"], "abcDEF12345");
}

TEST_F(SiteSearchTest, SuggestionsNeverFail) {
  // A blank query returns an empty list without asking the server.
  EXPECT_TRUE(search_suggest(client, services.sites, "  ").empty());
  EXPECT_TRUE(server.log().empty());
  // x(["caf\xe9",[["caf\xe9 music"],["cafe"]]]) in Latin-1.
  routes.push_back({{"path", "/complete/search?client=youtube&ds=yt&hl=en&q=caf%C3%A9"},
                    {"body_base64", "eChbImNhZukiLFtbImNhZukgbXVzaWMiXSxbImNhZmUiXV1dKQ=="}, {"status", 500},
                    {"headers", Value::array({Value::array({"Content-Type", "text/javascript; charset=ISO-8859-1"})})}});
  server.routes(routes);
  // The trimmed query goes out as percent-encoded UTF-8 in q. Despite the 500 status, the Latin-1
  // body is read and its suggestions are returned as UTF-8.
  EXPECT_EQ(search_suggest(client, services.sites, " caf\xc3\xa9 "), (std::vector<std::string>{"caf\xc3\xa9 music", "cafe"}))
      << "status 500 still gives its suggestions, decoded from Latin-1";
  // An unreachable suggestion site gives an empty list rather than an error.
  services.sites.youtube_suggest = "http://127.0.0.1:1";
  EXPECT_TRUE(search_suggest(client, services.sites, "x").empty());
}

TEST_F(SiteSearchTest, QuickPreview) {
  const std::string link = "https://www.youtube.com/watch?v=abcDEF12345";
  // The path is built with the same form serializer, so the route matches the encoded link
  // exactly.
  const std::string path = "/oembed?" + url::serialize_form({{"format", "json"}, {"url", link}});
  route(path, R"({"title": "T", "author_name": "A", "thumbnail_url": "P", "extra": 1})");
  // Only title, author_name and thumbnail_url are kept, renamed to title, uploader and thumbnail;
  // extra fields are dropped.
  EXPECT_EQ(quick_preview(services.sites, link).dump(), R"({"thumbnail":"P","title":"T","uploader":"A"})");
  // quick_preview takes no client, and this asserts its request does not carry the search client's
  // user agent.
  EXPECT_FALSE(server.log()[0]["headers"].contains("user-agent") &&
               server.log()[0]["headers"]["user-agent"] == search_client_options().user_agent);

  // A link of another site gives null, and the log shows no request was made.
  EXPECT_TRUE(quick_preview(services.sites, "https://vimeo.com/123").is_null());
  EXPECT_EQ(server.log().size(), 1u) << "no request for a link of another site";

  routes = Value::array();
  route(path, R"({"title": 5})");
  // Present values are kept whatever their type, and missing ones become null.
  EXPECT_EQ(quick_preview(services.sites, link).dump(), R"({"thumbnail":null,"title":5,"uploader":null})");
  routes = Value::array();
  route(path, "[1]");
  // JSON that is not an object still gives the three fields, all null. An error status or an
  // unreadable body below gives null instead.
  EXPECT_EQ(quick_preview(services.sites, link).dump(), R"({"thumbnail":null,"title":null,"uploader":null})");
  routes = Value::array();
  route(path, "{}", 404);
  EXPECT_TRUE(quick_preview(services.sites, link).is_null());
  routes = Value::array();
  route(path, "not json");
  EXPECT_TRUE(quick_preview(services.sites, link).is_null());
}

}  // namespace
}  // namespace kivo::search

namespace kivo::search {
namespace {

// Eight searches at once leave eight pooled connections; each is closed once it has been idle for
// 90 seconds (of a clock the test moves, the pool looking every 10 s), and one reused meanwhile is
// kept 90 seconds from then.
TEST(SearchClientTest, IdleConnectionsAreClosedAfterNinetySeconds) {
  FileServer server;
  // Each answer is delayed 0.3 s so that the eight concurrent searches each need their own
  // connection.
  server.routes(Value::array({{{"path", "/slow"}, {"body", "{}"}, {"delay", 0.3}}}));
  auto clock = std::make_shared<testing::ManualClock>();
  // The pool reads time only from the manual clock, so connections age only as the test advances
  // it.
  SearchClient client(search_client_options(), clock);
  auto ask = [&] {
    auto reply = client.send({.url = server.url("/slow")});
    EXPECT_TRUE(reply && reply->status == 200);
  };
  std::vector<std::thread> searches;
  for (int i = 0; i < 8; ++i) searches.emplace_back(ask);
  for (auto& t : searches) t.join();
  ASSERT_EQ(client.idle_handles(), 8u);
  // The /proc tables confirm that the sockets are really open, not only counted by the pool.
  EXPECT_EQ(open_connections_to(server.port()), 8u);

  struct Step {
    std::chrono::seconds advance;
    bool ask_once;           // one more search right after the clock moved
    std::size_t open_after;  // connections left once the pool has looked at the new time
  } steps[] = {// at 60 s one search reuses a connection; at 89 s all are kept; the pool looks every 10 s
               {std::chrono::seconds(60), true, 8}, {std::chrono::seconds(29), false, 8},
               {std::chrono::seconds(11), false, 1}, {std::chrono::seconds(49), false, 1},
               {std::chrono::seconds(11), false, 0}};
  // Timeline: at 60 s one connection is reused and its idle time restarts. At 89 s all eight are
  // kept. At 100 s the seven idle since 0 are past 90 s and closed, while the reused one has been
  // idle 40 s. At 149 s it is at 89 s and kept, and at 160 s, past 90, it is closed.
  for (const auto& step : steps) {
    clock->advance(step.advance);
    // One waiter on the clock again means the pool has checked the new time, so the counts below
    // do not race its check.
    ASSERT_TRUE(testing::eventually([&] { return clock->waiting() == 1; })) << "the pool looked at the time";
    if (step.ask_once) ask();
    EXPECT_EQ(client.idle_handles(), step.open_after) << step.advance.count();
    // Polled, since the kernel tables can lag behind the pool closing its handles.
    EXPECT_TRUE(testing::eventually([&] { return open_connections_to(server.port()) == step.open_after; }))
        << open_connections_to(server.port()) << " open after " << step.advance.count() << " s more";
  }
  // Eight concurrent searches plus the one at 60 s make nine requests.
  EXPECT_EQ(server.log().size(), 9u) << "the later search reused a pooled connection";
}

}  // namespace
}  // namespace kivo::search
