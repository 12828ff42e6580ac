// The hand-over of POST /add: strict reading of the request, the Netscape cookie text, and the
// record that reaches the pending list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/handover.h"
#include "json/parse.h"

namespace kivo::bridge {
namespace {

// Records every call so a test can see what a request left behind, and in which order cookies and
// the hand-over arrived.
class FakeHost : public BridgeHost {
 public:
  // Each call returns "c" followed by the count of texts stored so far, so the first store yields
  // "c1". That is the cookieRef the record is expected to carry.
  std::string store_cookies(std::string text) override {
    stored.push_back(std::move(text));
    order.push_back("cookies");
    return "c" + std::to_string(stored.size());
  }
  void push_pending_add(json::Value handover) override {
    pending.push_back(std::move(handover));
    order.push_back("pending");
  }
  void emit(std::string_view name, std::string payload) override { events.emplace_back(name, std::move(payload)); }

  std::vector<std::string> stored;
  std::vector<json::Value> pending;
  // Interleaves "cookies" and "pending" entries, so a test can prove the cookies were stored
  // before the record was queued.
  std::vector<std::string> order;
  std::vector<std::pair<std::string, std::string>> events;
};

// Refusal bodies as the bridge writes them, with keys in sorted order.
const std::string kBadRequest = R"({"error":"bad request","ok":false})";
const std::string kNotWebLink = R"({"error":"not a web link","ok":false})";

TEST(BridgeAdd, AnswersAndLeavesNoTraceWhenRefused) {
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  // The URL is kept even with surrounding blanks, but it needs an http-style scheme to count as a
  // web link. In the array form, three and seven entries pass while two and eight fail. A null in
  // the fourth slot is refused, because lists may not be null.
  const std::vector<Case> cases = {
      {R"({"url":"https://a.example/v"})", 200, R"({"ok":true})"},
      {R"(["https://a.example/v",null,null])", 200, R"({"ok":true})"},
      {R"(["https://a.example/v",null,null,[],[],null,[]])", 200, R"({"ok":true})"},
      {"  {\"url\":\"https://a.example/v\"}\n\t ", 200, R"({"ok":true})"},
      {R"({"url":" https://a.example/v "})", 200, R"({"ok":true})"},
      {R"({"url":"ftp://a.example/v"})", 400, kNotWebLink},
      {R"({"url":"a.example/v"})", 400, kNotWebLink},
      {R"({"url":"https://a.example/v","cookies":[{"domain":"a","name":"n","value":"v"}]})", 200, R"({"ok":true})"},
      // Refused: not UTF-8, no url, wrong types, nulls where lists belong, repeated keys,
      // short arrays, trailing data, a byte-order mark, an unfinished value.
      {"{\"url\":\"https://a.example/\xff\"}", 400, kBadRequest},
      {R"({"pageUrl":"https://a.example/"})", 400, kBadRequest},
      {R"({"url":5})", 400, kBadRequest},
      {R"({"url":"https://a.example/v","cookies":null})", 400, kBadRequest},
      {R"({"url":"https://a.example/v","media":null})", 400, kBadRequest},
      {R"({"url":"https://a.example/v","links":{}})", 400, kBadRequest},
      {R"({"url":"https://a.example/v","title":7})", 400, kBadRequest},
      {R"({"url":"https://a.example/v","url":"https://b.example/"})", 400, kBadRequest},
      {R"({"url":"https://a.example/v","cookies":[{"domain":"a","name":"n","value":"v","name":"m"}]})", 400,
       kBadRequest},
      {R"({"url":"https://a.example/v","cookies":[{"domain":"a","name":"n"}]})", 400, kBadRequest},
      {R"({"url":"https://a.example/v","cookies":[["a","n"]]})", 400, kBadRequest},
      {R"({"url":"https://a.example/v","cookies":[{"domain":"a","name":"n","value":"v","secure":null}]})", 400,
       kBadRequest},
      {R"({"url":"https://a.example/v","cookies":[{"domain":"a","name":"n","value":"v","expirationDate":"1"}]})", 400,
       kBadRequest},
      {R"(["https://a.example/v",null])", 400, kBadRequest},
      {R"(["https://a.example/v",null,null,[],[],null,[],1])", 400, kBadRequest},
      {R"(["https://a.example/v",null,null,null])", 400, kBadRequest},
      {R"({"url":"https://a.example/v"} x)", 400, kBadRequest},
      {"\xEF\xBB\xBF{\"url\":\"https://a.example/v\"}", 400, kBadRequest},
      {R"({"url":"https://a.example/v")", 400, kBadRequest},
      {"", 400, kBadRequest},
      {R"("https://a.example/v")", 400, kBadRequest},
  };
  // Each case gets a fresh host, so a refusal can be checked for having left nothing at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeHost host;
    auto reply = bridge_add(c.body, host);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
    // An accepted request queues exactly one record; any refusal queues none and stores no
    // cookies.
    EXPECT_EQ(host.pending.size(), c.status == 200 ? 1u : 0u);
    if (c.status != 200) {
      EXPECT_TRUE(host.stored.empty());
    }
  }
}

TEST(BridgeAdd, NestingIsLimited) {
  FakeHost host;
  // The object is one level and the media array a second, so the extra depth − 2 arrays give
  // exactly depth levels. For example, nested(5) is {"url":…,"media":[[[[]]]]}.
  auto nested = [](int depth) {
    std::string media(depth - 2, '[');
    media += std::string(depth - 2, ']');
    return R"({"url":"https://a.example/","media":[)" + media + "]}";
  };
  EXPECT_EQ(bridge_add(nested(kMaxBodyDepth), host).status, 200u);
  EXPECT_EQ(bridge_add(nested(kMaxBodyDepth + 1), host).body, kBadRequest);
  // An input that is nothing but 100,000 nested arrays is refused with the plain bad-request body.
  EXPECT_EQ(bridge_add(std::string(100'000, '[') + std::string(100'000, ']'), host).body, kBadRequest);
}

TEST(BridgeAdd, BuildsTheHandOverRecord) {
  FakeHost host;
  std::string media = "[";
  // This builds 50 media entries plus a 51st, more than the record keeps. Index 39 surviving shows
  // the first entries are the ones kept.
  for (int i = 0; i < 50; ++i) media += R"({"url":"https://m.example/)" + std::to_string(i) + R"(","kind":"video"},)";
  media += R"({"url":"https://m.example/late"}])";
  // The body mixes in entries the record drops: media without a string url, a blob: url and a bare
  // string, links without a string url, and an unknown key. pageUrl "about:blank" is turned into
  // null, and the url keeps its blanks.
  const std::string body = R"({"url":" https://a.example/v ","pageUrl":"about:blank","title":"T","unknown":[1,{}],
    "media":[{"kind":"x"},{"url":5},{"url":"blob:https://a.example/x"},"text",{"url":"https://a.example/m.mp4","label":"L"}],
    "capture":{"fileName":"a.zip","size":3},"links":[1,{"url":2},{"url":"not a link","text":"t"}],
    "cookies":[{"domain":"","name":"n","value":"v"}]})";
  ASSERT_EQ(bridge_add(body, host).status, 200u);
  ASSERT_EQ(host.pending.size(), 1u);
  // Keys come out sorted. Of the media only the web link with its label survives, and a link is
  // kept with any string url, even one that is not a web link.
  EXPECT_EQ(host.pending[0].dump(),
            R"({"capture":{"fileName":"a.zip","size":3},"cookieRef":"c1","links":[{"text":"t","url":"not a link"}],)"
            R"("media":[{"label":"L","url":"https://a.example/m.mp4"}],"pageUrl":null,"title":"T","url":" https://a.example/v "})");
  // The cookie is stored before the hand-over is queued, even when every cookie was skipped.
  EXPECT_EQ(host.order, (std::vector<std::string>{"cookies", "pending"}));
  // The only cookie has an empty domain and is skipped, so the stored text is just the header
  // line.
  EXPECT_EQ(host.stored[0], "# Netscape HTTP Cookie File\n");

  // The second request gives capture as a string, an empty links list, no title and no cookies.
  // Each of these becomes null, and nothing is stored.
  FakeHost second;
  ASSERT_EQ(bridge_add(R"({"url":"https://a.example/","pageUrl":"https://a.example/p","media":)" + media +
                           R"(,"capture":"file","links":[]})",
                       second)
                .status,
            200u);
  const auto& record = second.pending[0];
  EXPECT_EQ(record["media"].size(), kMaxMedia);
  EXPECT_EQ(record["media"][39]["url"], "https://m.example/39");
  EXPECT_TRUE(record["capture"].is_null());
  EXPECT_TRUE(record["links"].is_null());
  EXPECT_TRUE(record["cookieRef"].is_null());
  EXPECT_TRUE(record["title"].is_null());
  EXPECT_EQ(record["pageUrl"], "https://a.example/p");
  EXPECT_TRUE(second.stored.empty());

  std::string links = "[";
  // There are 3,100 links; index 2999 surviving shows the cap keeps the first ones.
  for (int i = 0; i < 3100; ++i) links += std::string(i ? "," : "") + R"({"url":"u)" + std::to_string(i) + R"("})";
  links += "]";
  FakeHost third;
  // In the array form, the seventh slot carries the links.
  ASSERT_EQ(bridge_add(R"(["https://a.example/",null,null,[],[],null,)" + links + "]", third).status, 200u);
  EXPECT_EQ(third.pending[0]["links"].size(), kMaxLinks);
  EXPECT_EQ(third.pending[0]["links"][2999]["url"], "u2999");
}

// Each case wraps one cookie in a full request read by read_add_request. The expected text is the
// header followed by that cookie's tab-separated line: domain, subdomain flag, path, secure,
// expiry, name, value.
TEST(CookieText, FollowsEveryRule) {
  struct Case {
    std::string cookie;  // one BrowserCookie as JSON
    std::string line;    // its line, empty when skipped
  };
  // Without hostOnly, one leading dot is ensured and the flag is TRUE; with hostOnly every leading
  // dot goes and the flag is FALSE. A path that is absent or null becomes "/", while an empty path
  // stays empty. Expiry truncates toward zero (12.9 → 12, −3.7 → −3) and clamps to the int64 range
  // (1e19 → max). A domain that is empty once tabs and breaks are stripped skips the line, yet
  // ".." with hostOnly is still written with an empty domain.
  const std::vector<Case> cases = {
      {R"({"domain":"a.example","name":"n","value":"v"})", ".a.example\tTRUE\t/\tFALSE\t0\tn\tv\n"},
      {R"({"domain":".a.example","name":"n","value":"v"})", ".a.example\tTRUE\t/\tFALSE\t0\tn\tv\n"},
      {R"({"domain":"..a.example","name":"n","value":"v","hostOnly":true})", "a.example\tFALSE\t/\tFALSE\t0\tn\tv\n"},
      {R"({"domain":"..","name":"n","value":"v","hostOnly":true})", "\tFALSE\t/\tFALSE\t0\tn\tv\n"},
      {R"({"domain":"a","name":"n","value":"v","path":""})", ".a\tTRUE\t\tFALSE\t0\tn\tv\n"},
      {R"({"domain":"a","name":"n","value":"v","path":null,"secure":true})", ".a\tTRUE\t/\tTRUE\t0\tn\tv\n"},
      {R"({"domain":"a","name":"n","value":"v","path":"/p"})", ".a\tTRUE\t/p\tFALSE\t0\tn\tv\n"},
      {R"({"domain":"a","name":"n","value":"v","expirationDate":12.9})", ".a\tTRUE\t/\tFALSE\t12\tn\tv\n"},
      {R"({"domain":"a","name":"n","value":"v","expirationDate":-3.7})", ".a\tTRUE\t/\tFALSE\t-3\tn\tv\n"},
      {R"({"domain":"a","name":"n","value":"v","expirationDate":null})", ".a\tTRUE\t/\tFALSE\t0\tn\tv\n"},
      {R"({"domain":"a","name":"n","value":"v","expirationDate":1e19})",
       ".a\tTRUE\t/\tFALSE\t9223372036854775807\tn\tv\n"},
      {R"({"domain":"a","name":"n","value":"v","expirationDate":-1e300})",
       ".a\tTRUE\t/\tFALSE\t-9223372036854775808\tn\tv\n"},
      {R"({"domain":"a","name":"n","value":"v","expirationDate":1700000000123})",
       ".a\tTRUE\t/\tFALSE\t1700000000123\tn\tv\n"},
      {R"({"domain":"a\tb\n","name":"n\r\nx","value":"v\tw y","path":"/\tp"})", ".ab\tTRUE\t/p\tFALSE\t0\tnx\tvw y\n"},
      {R"({"domain":"\t\n","name":"n","value":"v"})", ""},
      {R"({"domain":"a","name":"","value":"v"})", ""},
      // A name of only a tab is not empty as received, so it stays, as an empty field.
      {R"({"domain":"a","name":"\t","value":"v"})", ".a\tTRUE\t/\tFALSE\t0\t\tv\n"},
      {R"(["a","n","v","/q",true,true,5])", "a\tFALSE\t/q\tTRUE\t5\tn\tv\n"},
      {R"({"domain":"a","name":"n","value":"v","sameSite":"lax","extra":{"x":1}})", ".a\tTRUE\t/\tFALSE\t0\tn\tv\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie);
    auto request = read_add_request(R"({"url":"https://a.example/","cookies":[)" + c.cookie + "]}");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(netscape_cookie_text(request->cookies), "# Netscape HTTP Cookie File\n" + c.line);
  }
}

// Only tab, line feed and carriage return go; the space and the vertical tab stay.
TEST(CookieText, StripsOnlyTabsAndBreaks) {
  EXPECT_EQ(strip_tabs_and_breaks("a\tb\nc\rd e\x0b" "f"), "abcd e\x0b" "f");
}

}  // namespace
}  // namespace kivo::bridge
