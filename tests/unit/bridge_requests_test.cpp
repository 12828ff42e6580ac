// The bridge's checks, the extension's reports with the last-seen record, and the routes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/extension_seen.h"
#include "bridge/pairing.h"
#include "bridge/requests.h"
#include "support/temp_dir.h"

namespace kivo::bridge {
namespace {

using testing::TempDir;

// Stores nothing: every store_cookies call answers "c1". Only the queued records and the emitted
// events are kept for checking.
class FakeHost : public BridgeHost {
 public:
  std::string store_cookies(std::string) override { return "c1"; }
  void push_pending_add(json::Value handover) override { pending.push_back(std::move(handover)); }
  void emit(std::string_view name, std::string payload) override { events.emplace_back(name, std::move(payload)); }
  std::vector<json::Value> pending;
  std::vector<std::pair<std::string, std::string>> events;
};

// The port the bridge context is built with, and the one a Host header must name.
constexpr std::uint16_t kPort = 47816;
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

RequestHead head(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  return {std::move(method), std::move(target), std::move(headers)};
}

// The clock in the context reads now through the captured this pointer. A World must therefore be
// used where it was built, and a test moves time by changing now in milliseconds.
struct World {
  TempDir dir;
  FakeHost host;
  // A fresh temporary folder means the sightings start from no file at all.
  std::shared_ptr<ExtensionSeen> seen = load_extension_seen(dir / "extensions.json");
  std::int64_t now = 1'000'000'000'000;
  BridgeContext ctx{kPort, &host, seen.get(), "1.0.18", std::string(kKey), [this] { return now; }};
};

TEST(BridgeChecks, TableOfHeads) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string method;
    H headers;
    bool pass;
  };
  const H good = {{"Host", "127.0.0.1:47816"}, {"X-Kivo-Client", "x"}};
  const std::vector<Case> cases = {
      {"GET", good, true},
      {"GET", {{"host", "localhost:47816"}, {"x-kivo-client", ""}}, true},
      {"GET", {{"HOST", "127.0.0.1:47816"}, {"X-KIVO-CLIENT", "1"}, {"ORIGIN", "chrome-extension://abc"}}, true},
      {"GET", {{"Host", "127.0.0.1:47816"}, {"X-Kivo-Client", "x"}, {"Origin", "moz-extension://abc"}}, true},
      {"GET", {{"Host", "127.0.0.1:47816"}, {"X-Kivo-Client", "x"}, {"Origin", "extension://a"}}, true},
      {"POST", good, true},
      {"OPTIONS", {{"Host", "127.0.0.1:47816"}, {"X-Kivo-Client", "x"}, {"Origin", "chrome-extension://abc"}}, false},
      {"GET", {{"X-Kivo-Client", "x"}}, false},
      {"GET", {{"Host", "127.0.0.1"}, {"X-Kivo-Client", "x"}}, false},
      {"GET", {{"Host", "LOCALHOST:47816"}, {"X-Kivo-Client", "x"}}, false},
      {"GET", {{"Host", "127.0.0.1:47815"}, {"X-Kivo-Client", "x"}}, false},
      {"GET", {{"Host", "evil.example:47816"}, {"X-Kivo-Client", "x"}}, false},
      {"GET", {{"Host", "127.0.0.1:47816"}}, false},
      {"GET", {{"Host", "127.0.0.1:47816"}, {"X-Kivo-Client", "x"}, {"Origin", "https://evil.example"}}, false},
      {"GET", {{"Host", "127.0.0.1:47816"}, {"X-Kivo-Client", "x"}, {"Origin", "null"}}, false},
      {"GET", {{"Host", "127.0.0.1:47816"}, {"X-Kivo-Client", "x"}, {"Origin", "Chrome-Extension://a"}}, false},
      // The first Host counts.
      {"GET", {{"Host", "evil.example"}, {"Host", "127.0.0.1:47816"}, {"X-Kivo-Client", "x"}}, false},
  };
  for (const auto& c : cases) {
    // The trace shows the method and the first header's value, which is enough to tell the cases
    // apart.
    SCOPED_TRACE(c.method + " " + (c.headers.empty() ? "" : c.headers[0].second));
    EXPECT_EQ(bridge_checks_pass(head(c.method, "/ping", c.headers), kPort), c.pass);
  }
}

// Paths match exactly and case-sensitively. A query string is ignored, and a trailing slash is
// not. Only GET /ping and POST /add are routed.
TEST(BridgeRoutes, AnswersByMethodAndPath) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  };
  const std::string ping = R"({"app":"kivo-video-downloader","ok":true,"version":"1.0.18"})";
  const std::vector<Case> cases = {
      {"GET", "/ping", 200, ping},
      {"GET", "/ping?x=1&y", 200, ping},
      {"GET", "/ping?", 200, ping},
      {"GET", "/ping/", 404, R"({"ok":false})"},
      {"GET", "/PING", 404, R"({"ok":false})"},
      {"HEAD", "/ping", 404, R"({"ok":false})"},
      {"POST", "/ping", 404, R"({"ok":false})"},
      {"GET", "/add", 404, R"({"ok":false})"},
      {"PUT", "/add", 404, R"({"ok":false})"},
      {"POST", "/add", 200, R"({"ok":true})"},
      {"POST", "/add?from=menu", 200, R"({"ok":true})"},
      {"GET", "/", 404, R"({"ok":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // A fresh World per case keeps one case's sighting or queued record from affecting the next.
    World w;
    auto reply = bridge_handle(head(c.method, c.target, {{"Host", "localhost:47816"}, {"X-Kivo-Client", "x"}}),
                               R"({"url":"https://a.example/"})", w.ctx);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  World w;
  // The Host names port 1, so the checks fail: the answer is 403 and the body never reaches the
  // pending list.
  auto refused = bridge_handle(head("POST", "/add", {{"Host", "localhost:1"}, {"X-Kivo-Client", "x"}}),
                               R"({"url":"https://a.example/"})", w.ctx);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"ok":false})");
  EXPECT_TRUE(w.host.pending.empty());
}

// A ping's challenge is answered with the keyed proof (HMAC-SHA256 of "kivo-pairing:<port>:<challenge>",
// figures from Python's hmac); the answer without a challenge stays as it was.
TEST(BridgeRoutes, PingProvesTheKeyForAUsableChallenge) {
  // The proof sits between ok and version because the reply's keys are written in sorted order.
  const std::string proved =
      R"({"app":"kivo-video-downloader","ok":true,"proof":"a52f9472afb14637d8a9631b3e51898377844b55a93b53e8a1e00ba9d8bd7469","version":"1.0.18"})";
  const std::string plain = R"({"app":"kivo-video-downloader","ok":true,"version":"1.0.18"})";
  struct Case {
    std::string target;
    bool keyed;
    std::string body;
  };
  // Only the first challenge parameter counts, and other parameters are ignored. A 5-character
  // challenge, a 129-character one and one with a percent escape are not used, so the answer has
  // no proof.
  const std::vector<Case> cases = {
      {"/ping?challenge=challenge-0123456789", true, proved},
      {"/ping?x=1&challenge=challenge-0123456789&challenge=other", true, proved},
      {"/ping?challenge=short", true, plain},
      {"/ping?challenge=" + std::string(129, 'a'), true, plain},
      {"/ping?challenge=has%20space-0123456789", true, plain},
      {"/ping?challenge=challenge-0123456789", false, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    World w;
    // With the pairing key emptied, even a usable challenge gets the plain answer.
    if (!c.keyed) w.ctx.pairing_key.clear();
    auto reply = bridge_handle(head("GET", c.target, {{"Host", "127.0.0.1:47816"}, {"X-Kivo-Client", "x"}}), "", w.ctx);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, c.body);
  }
  // The port is part of what is proved: another port's bridge gives another proof.
  EXPECT_EQ(pairing_proof(kKey, 47815, "challenge-0123456789"),
            "28081e9cf8e38d109a32d0edc5d468be00239f613b8b4eef863e7d0999f18a03");
}

TEST(BridgeReports, ExtensionSeenByNewsOrEvent) {
  World w;
  // The helper clears the events before each call, so every check sees only that request's events.
  auto request = [&](std::string browser, std::optional<std::string> event, std::string method = "GET",
                     std::string target = "/ping") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1:47816"}, {"X-Kivo-Client", "x"},
                                                                {"x-kivo-browser", browser}};
    if (event) headers.emplace_back("X-Kivo-Event", *event);
    w.host.events.clear();
    return bridge_handle(head(method, target, headers), "", w.ctx);
  };
  request("Google Chrome", std::nullopt);
  ASSERT_EQ(w.host.events.size(), 1u);
  EXPECT_EQ(w.host.events[0].first, "extension-seen");
  EXPECT_EQ(w.host.events[0].second, R"({"id":"chrome","name":"Google Chrome"})");
  // The first sighting is news: it emits an event and writes the clock's time for the browser's
  // id.
  EXPECT_EQ(testing::read_file(w.dir / "extensions.json"), R"({"chrome":1000000000000})");

  w.now += 5 * 60'000;  // within ten minutes: no news, no event, no write
  request("Google Chrome", std::nullopt);
  EXPECT_TRUE(w.host.events.empty());
  EXPECT_EQ(testing::read_file(w.dir / "extensions.json"), R"({"chrome":1000000000000})");
  // A sighting that is not news still moves the remembered time in memory, without writing the
  // file.
  EXPECT_EQ(w.seen->last_seen("chrome"), w.now);

  request("Google Chrome", "Install");  // values compare exactly
  EXPECT_TRUE(w.host.events.empty());
  request("Google Chrome", "install");
  EXPECT_EQ(w.host.events.size(), 1u);
  request("Google Chrome", "update", "DELETE", "/nowhere");  // any route, even a 404
  EXPECT_EQ(w.host.events.size(), 1u);

  w.now += 600'000;  // exactly ten minutes after the last report: still no news
  request("Google Chrome", std::nullopt);
  EXPECT_TRUE(w.host.events.empty());
  // The window runs from the latest report, even when that report was no news, so one millisecond
  // past ten minutes is news again.
  w.now += 600'001;
  request("Google Chrome", std::nullopt);
  EXPECT_EQ(w.host.events.size(), 1u);

  // A browser name the bridge does not know maps to the id "chromium" with a generic display name,
  // and is news as a first sighting.
  request("Firefox", std::nullopt);
  EXPECT_EQ(w.host.events.at(0).second, R"({"id":"chromium","name":"your browser"})");

  // A refused request records nothing.
  w.host.events.clear();
  // OPTIONS fails the checks, so the install event in it is never looked at.
  bridge_handle(head("OPTIONS", "/ping", {{"Host", "127.0.0.1:47816"}, {"X-Kivo-Client", "x"},
                                          {"X-Kivo-Browser", "Microsoft Edge"}, {"X-Kivo-Event", "install"}}),
                "", w.ctx);
  EXPECT_TRUE(w.host.events.empty());
  EXPECT_EQ(w.seen->last_seen("edge"), 0);

  // A clock set back: the stored time lies ahead, which is no news.
  w.now -= 3'600'000;
  request("Google Chrome", std::nullopt);
  EXPECT_TRUE(w.host.events.empty());
}

// Only an object whose values are all int64 integers without repeated keys loads. Anything else,
// including an empty file, is renamed to a name beginning "extensions.json.bad-" and read as no
// sightings, with every time 0.
TEST(ExtensionSeen, LoadsOnlyAnObjectOfIntegersAndKeepsAnythingElseAside) {
  struct Case {
    std::string file;
    std::int64_t chrome;  // 0: the file is no record of ours and is kept aside
  };
  const std::vector<Case> cases = {
      {R"({"chrome":17,"edge":5})", 17},
      {R"({"chrome":-4})", -4},
      {R"({"chrome":"17"})", 0},
      {R"({"chrome":17,"edge":1.5})", 0},
      {R"([17])", 0},
      {R"({"chrome":17,"chrome":18})", 0},
      {R"({"chrome":9223372036854775808})", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    testing::write_file(dir / "extensions.json", c.file);
    EXPECT_EQ(load_extension_seen(dir / "extensions.json")->last_seen("chrome"), c.chrome);
    // Counts the set-aside files, so a rejected file must leave exactly one and an accepted file
    // none.
    std::size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      aside += entry.path().filename().string().starts_with("extensions.json.bad-");
    EXPECT_EQ(aside, c.chrome == 0 ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(dir / "extensions.json"), c.chrome != 0);
  }
  TempDir dir;
  // A missing file is simply no sightings, with no error.
  EXPECT_EQ(load_extension_seen(dir / "missing.json")->last_seen("chrome"), 0);
}

TEST(ExtensionSeen, ARewriteKeepsEveryBrowsersLastTime) {
  TempDir dir;
  auto seen = load_extension_seen(dir / "extensions.json");
  // mark answers true only for news. The second mark, 1,000 ms later, is inside the window and
  // answers false but still records 2000.
  EXPECT_TRUE(seen->mark("chrome", 1000));
  EXPECT_FALSE(seen->mark("chrome", 2000));
  // The rewrite carries every browser's latest time, so chrome's 2000 is written even though that
  // mark itself caused no write.
  EXPECT_TRUE(seen->mark("edge", 3000));  // news of edge writes chrome's latest time too
  EXPECT_EQ(testing::read_file(dir / "extensions.json"), R"({"chrome":2000,"edge":3000})");
  EXPECT_EQ(load_extension_seen(dir / "extensions.json")->last_seen("chrome"), 2000);
}

}  // namespace
}  // namespace kivo::bridge
