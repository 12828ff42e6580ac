// The compiled-in page and configuration, the desktop shell's page bridge and scheme answers, and
// its media server; none of it needs a display.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/app_config.h"
#include "app/page_assets.h"
#include "shells/linux/media_server.h"
#include "shells/linux/page_bridge.h"
#include "shells/web/page.h"
#include "support/http.h"
#include "support/raw_http.h"
#include "url/url.h"
#include "support/temp_dir.h"

namespace kivo::platform::desktop {
namespace {

using kivo::testing::http_request;
using kivo::testing::read_file;
using kivo::testing::TempDir;
using kivo::testing::write_file;

// The ui source folder, found relative to the test folder given by the build.
const std::filesystem::path ui_dir = std::filesystem::path(KIVO_TEST_DIR) / ".." / "ui";
// The page's script as the build joined it from ui/js, and its document with the icons drawn in place.
const std::filesystem::path page_script = KIVO_PAGE_SCRIPT;
// Both paths come from build definitions, so the test compares with exactly what the build
// produced.
const std::filesystem::path page_document = KIVO_PAGE_DOCUMENT;

// Exactly three entries are compiled in, and each key unpacks to the bytes of its source;
// /index.html is compared with the icon-drawn document, not with ui/index.html.
TEST(PageAssets, TheThreeFilesUnpackToTheSourcesAndNothingElseIsThere) {
  ASSERT_EQ(app::page_assets().size(), 3u);
  for (const auto& [key, source] : {std::pair{"/index.html", page_document}, {"/app.js", page_script},
                                    {"/app.css", ui_dir / "app.css"}}) {
    auto file = app::page_file(key);
    ASSERT_TRUE(file) << key;
    EXPECT_EQ(file->body, read_file(source)) << key;
  }
  EXPECT_EQ(app::page_file("/app.js")->content_type, "text/javascript; charset=utf-8");
  // The source names its icons; the document compiled in draws each of them.
  EXPECT_TRUE(read_file(ui_dir / "index.html").contains("<svg class=\"ic\"><use href=\"#i-search\"/></svg>"));
  // No <use href= is left: every reference was replaced by its symbol's own markup, with a viewBox
  // added, as the search icon below shows.
  EXPECT_FALSE(app::page_file("/index.html")->body.contains("<use href="));
  EXPECT_TRUE(app::page_file("/index.html")->body.contains(
      "<svg class=\"ic\" viewBox=\"0 0 24 24\"><circle cx=\"11\" cy=\"11\" r=\"6.5\"/><path d=\"M16 16l4.5 4.5\"/></svg>"));
  // Lookup is exact: the root, a key without its leading slash, a trailing slash, another case and
  // unknown names all give nothing.
  for (const char* other : {"/", "index.html", "/favicon.ico", "/app.js/", "/APP.JS"}) EXPECT_FALSE(app::page_file(other)) << other;
  for (const char* icon : {"32x32.png", "128x128.png", "128x128@2x.png"}) {
    auto png = app::icon_png(icon);
    ASSERT_TRUE(png) << icon;
    // Every icon begins with the eight-byte PNG signature.
    EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n")) << icon;
  }
}

// Checks field by field the configuration generated at build time; for the updater key only its
// length is checked.
TEST(AppConfig, WindowUpdaterAndPolicy) {
  auto config = app::generated_context();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->version, (app::Version{1, 0, 18}));
  EXPECT_EQ(config->window.title, "KIVO Video Dizadidoru");
  EXPECT_EQ(config->window.width, 1140);
  EXPECT_EQ(config->window.min_height, 600);
  EXPECT_FALSE(config->window.visible);
  EXPECT_EQ(config->updater.endpoints, std::vector<std::string>{"https://kivo.net/update/latest.json"});
  EXPECT_EQ(config->updater.pubkey.size(), 152u);
  EXPECT_EQ(config->updater.install_mode, "quiet");

  const std::string assets[] = {"kivo:", "http://127.0.0.1:4000"};
  // Each asset source is appended to img-src and media-src after their fixed entries, and
  // media-src ends with blob:; with an empty second argument, script-src stays 'self' alone.
  EXPECT_EQ(app::content_security_policy(assets, {}),
            "default-src 'self'; img-src 'self' https: http: data: blob: kivo: http://127.0.0.1:4000; "
            "media-src 'self' kivo: http://127.0.0.1:4000 blob:; "
            "frame-src https://www.youtube-nocookie.com https://www.youtube.com https://www.dailymotion.com "
            "https://geo.dailymotion.com https://w.soundcloud.com; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; script-src 'self'; connect-src 'self'");

  struct Case {
    const char* text;
    bool ok;
  };
  // parse_version accepts only three dot-separated unsigned numbers: two parts, a letter, an empty
  // part, four parts, empty text and a leading sign are all refused.
  for (const auto& c : {Case{"1.0.18", true}, {"10.20.30", true}, {"1.0", false}, {"1.0.x", false}, {"1..0", false},
                        {"1.0.18.1", false}, {"", false}, {"-1.0.0", false}})
    EXPECT_EQ(app::parse_version(c.text).has_value(), c.ok) << c.text;
}

// A call is read only from a JSON object whose token equals this run's token, whose id is a
// non-negative number and whose command is a string. args comes back as compact JSON text: "{}"
// when it is absent and "null" when it is null.
TEST(PageBridge, ReadsOnlyWellFormedCallsWithThisRunsToken) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string message;
    std::optional<PageCall> call;
  };
  const Case cases[] = {
      {R"({"token":")" + token + R"(","id":7,"command":"get_state","args":{"a":[1,"x"]}})",
       PageCall{7, "get_state", R"({"a":[1,"x"]})"}},
      {R"({"token":")" + token + R"(","id":1,"command":"take_pending"})", PageCall{1, "take_pending", "{}"}},
      {R"({"token":")" + token + R"(","id":2,"command":"remove","args":null})", PageCall{2, "remove", "null"}},
      {R"({"token":"ffff","id":1,"command":"get_state","args":{}})", std::nullopt},
      {R"({"id":1,"command":"get_state","args":{}})", std::nullopt},
      {R"({"token":")" + token + R"(","command":"get_state"})", std::nullopt},
      {R"({"token":")" + token + R"(","id":-1,"command":"get_state"})", std::nullopt},
      {R"({"token":")" + token + R"(","id":1,"command":5})", std::nullopt},
      {R"(["get_state"])", std::nullopt},
      {"not json", std::nullopt},
  };
  // The presence check is an ASSERT, so the fields are compared only when both sides have a call.
  for (const auto& c : cases) {
    auto call = read_page_call(c.message, token);
    ASSERT_EQ(call.has_value(), c.call.has_value()) << c.message;
    if (!call) continue;
    EXPECT_EQ(call->id, c.call->id);
    EXPECT_EQ(call->command, c.call->command);
    EXPECT_EQ(call->args_json, c.call->args_json);
  }
}

// On success the router's JSON text is placed as it stands, keeping b before a, and empty text
// becomes null. On failure the error is written as an escaped JSON string, so text like </script>
// stays data inside the message.
TEST(PageBridge, AnswersTravelAsDataOnly) {
  EXPECT_EQ(reply_message(3, std::string(R"({"b":1,"a":[true]})")),
            R"({"id":3,"kind":"reply","ok":true,"value":{"b":1,"a":[true]}})")
      << "the router's text is passed on as it stands";
  EXPECT_EQ(reply_message(4, std::string()), R"({"id":4,"kind":"reply","ok":true,"value":null})");
  EXPECT_EQ(reply_message(5, std::unexpected(std::string("</script>\"); alert(1); (\""))),
            R"({"error":"</script>\"); alert(1); (\"","id":5,"kind":"reply","ok":false})");
  EXPECT_EQ(event_message("job", R"({"id":"x"})"), R"({"event":"job","kind":"event","payload":{"id":"x"}})");
  EXPECT_EQ(event_message("external-add", "null"), R"({"event":"external-add","kind":"event","payload":null})");

  // The token and media base go in as JSON string literals, with the quote escaped. The absence of
  // any '@' afterwards shows that every @-marked placeholder was filled.
  const auto script = bridge_script("tok\"en", "http://127.0.0.1:9/t/media?path=");
  EXPECT_NE(script.find(R"(const token = "tok\"en";)"), std::string::npos);
  EXPECT_NE(script.find(R"(const mediaBase = "http://127.0.0.1:9/t/media?path=";)"), std::string::npos);
  EXPECT_NE(script.find(R"(window.webkit.messageHandlers["kivo"])"), std::string::npos);
  EXPECT_EQ(script.find("@"), std::string::npos) << "every placeholder is filled";
  EXPECT_NE(script.find(R"(Object.defineProperty(window, "__kivoDeliver")"), std::string::npos);
  // The statement the shell runs to hand the page a message held in a variable named message.
  EXPECT_EQ(std::string(kDeliverCall), "window.__kivoDeliver(message);");
}

TEST(PageBridge, TextsGoToThePageInAsciiAndReadBackTheSame) {
  struct Case {
    std::string message, sent;
  };
  const Case cases[] = {
      {R"({"kind":"reply","value":"plain"})", R"({"kind":"reply","value":"plain"})"},
      {"{\"t\":\"\u00fcn\u00efc\u00f6d\u00e9\"}", "{\"t\":\"\\u00fcn\\u00efc\\u00f6d\\u00e9\"}"},
      {"{\"t\":\"\u201cquotes\u201d \u2013 \u4e2d\"}", "{\"t\":\"\\u201cquotes\\u201d \\u2013 \\u4e2d\"}"},
      {"{\"t\":\"\U0001F600!\"}", "{\"t\":\"\\ud83d\\ude00!\"}"},
      {"{\"t\":\"a\xff\"}", "{\"t\":\"a\\ufffd\"}"},
      {"{\"t\":\"cut \xe2\x80\"}", "{\"t\":\"cut \\ufffd\\ufffd\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_message(c.message), c.sent) << c.message;

  // A long answer with every kind of character reads back as the same value.
  std::string value = R"({"id":9,"kind":"reply","ok":true,"value":[)";
  // Two thousand entries with accents, quotes, an emoji and CJK text make a long message; the test
  // checks that every sent byte is below 0x80 and that the text parses to the same JSON value.
  for (int i = 0; i < 2000; ++i)
    value += (i ? "," : "") + std::string(R"({"title":"Clip )") + std::to_string(i) +
             " \u2013 \u201cca\u00f1\u00f3n\u201d \U0001F3B5 \\\"x\\\" \u65e5\u672c\",\"n\":1.5}";
  value += "]}";
  const auto sent = ascii_message(value);
  EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_EQ(nlohmann::json::parse(sent), nlohmann::json::parse(value));
}

// Runs of messages go to the page as lists no longer than asked, a message longer than that alone
// and as it stands, and a reply last in its run; read back in order, they are the messages as queued.
TEST(PageBridge, MessagesGoInRunsOfBoundedLengthEachEndingAtAReply) {
  // Events, as event_message writes them.
  const std::string a = event_message("a", "1"), b = event_message("b", "22"), c = event_message("c", "333"),
                    big = event_message("big", R"("a longer one than the others")");
  const std::string e1 = event_message("job", R"({"id":"x"})"), r1 = reply_message(1, std::string("7")),
                    r2 = reply_message(2, std::unexpected(std::string("Not found")));
  struct Case {
    std::deque<std::string> messages;
    std::size_t most;
    std::vector<std::string> texts;
  };
  // Events a, b and c are 40, 41 and 42 bytes long, so with a limit of 100 the list [a,b] is 84
  // bytes, adding c would make 127, and [c,a] is 85. A run of one message is sent bare, not as a
  // one-element list.
  const Case cases[] = {
      {{}, 100, {}},
      {{a}, 100, {a}},
      {{a, b, c}, 200, {"[" + a + "," + b + "," + c + "]"}},
      {{a, b, c, a, b}, 100, {"[" + a + "," + b + "]", "[" + c + "," + a + "]", b}},
      {{a, big, b, c}, 100, {a, big, "[" + b + "," + c + "]"}},
      {{big, big}, 100, {big, big}},
      // A reply ends its run, so what waits for it runs before the events after it.
      {{e1, r1, e1, e1, r2}, 1000, {"[" + e1 + "," + r1 + "]", "[" + e1 + "," + e1 + "," + r2 + "]"}},
      {{r1, r2, e1}, 1000, {r1, r2, e1}},
  };
  for (const auto& c : cases) {
    const auto texts = joined_messages(c.messages, c.most);
    EXPECT_EQ(texts, c.texts);
    std::vector<nlohmann::json> back;
    for (const auto& text : texts) {
      // A message longer than the limit goes alone, so big's length is the bound in that case.
      EXPECT_LE(text.size(), std::max(c.most, big.size())) << text;
      const auto value = nlohmann::json::parse(text);
      // A list is spread back into its messages and a bare message is taken as it is, so the
      // result can be compared with the queue one by one.
      if (value.is_array())
        back.insert(back.end(), value.begin(), value.end());
      else
        back.push_back(value);
    }
    ASSERT_EQ(back.size(), c.messages.size());
    for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], nlohmann::json::parse(c.messages[i]));
  }
}

// What the web process maps must hold the text and stay as it is: neither the shell nor anyone it
// hands the file to can write, shrink, grow or unseal it.
TEST(PageBridge, ALongMessagesFileHoldsItsTextSealed) {
  // A 200000-byte reply, long enough to be handed over as a file.
  const std::string text = "{\"kind\":\"reply\",\"id\":7,\"ok\":true,\"value\":\"" + std::string(200000, 'x') + "\"}";
  const int fd = sealed_text_file(text);
  ASSERT_GE(fd, 0);
  struct stat about {};
  ASSERT_EQ(::fstat(fd, &about), 0);
  EXPECT_EQ(static_cast<std::size_t>(about.st_size), text.size());
  std::string back(text.size(), '\0');
  EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(back, text);
  const int seals = ::fcntl(fd, F_GET_SEALS);
  // F_SEAL_SEAL is among the seals, so no seal can be added or removed later; the write and the
  // truncate below must both fail.
  for (int seal : {F_SEAL_WRITE, F_SEAL_SHRINK, F_SEAL_GROW, F_SEAL_SEAL}) EXPECT_TRUE(seals & seal) << seal;
  EXPECT_EQ(::pwrite(fd, "y", 1, 0), -1);
  EXPECT_NE(::ftruncate(fd, 10), 0);
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // no program started meanwhile inherits it
  ::close(fd);
}

// page_source builds the single document and its policy; the policy lets in the compiled script by
// the hash web::script_hash_source gives for it.
TEST(PageScheme, ServesThePageAsOneDocumentUnderThePolicy) {
  const std::string assets[] = {"kivo:"};
  const auto source = page_source(assets);
  const auto script = read_file(page_script);
  // The page's script is let in by its hash; nothing else inline is.
  EXPECT_NE(source.policy.find("script-src 'self' " + web::script_hash_source(script) + ";"), std::string::npos)
      << source.policy;

  // The policy goes both in the first response header and in a meta tag that opens the head.
  auto index = page_answer("kivo://app/index.html", source);
  EXPECT_EQ(index.status, 200u);
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(index.headers[0], (std::pair<std::string, std::string>{"Content-Security-Policy", source.policy}));
  EXPECT_TRUE(index.body.contains("<head><meta http-equiv=\"Content-Security-Policy\" content=\""));
  // One request: the style and the script are in the document, byte for byte.
  EXPECT_TRUE(index.body.contains("<style>" + read_file(ui_dir / "app.css") + "</style>"));
  EXPECT_TRUE(index.body.contains("<script>" + script + "</script>"));
  // In the head, so that the parser does not stop to paint the half-built page before running it.
  EXPECT_LT(index.body.find("<script>" + script), index.body.find("<body"));
  EXPECT_FALSE(index.body.contains("href=\"app.css\""));
  EXPECT_FALSE(index.body.contains("src=\"app.js\""));

  // The two files are still there for a document that asks for them.
  auto alone = page_answer("kivo://app/app.js?v=1#x", source);
  EXPECT_EQ(alone.status, 200u);
  EXPECT_EQ(alone.body, script);
  EXPECT_EQ(page_answer("kivo://app/app.css", source).content_type, "text/css; charset=utf-8");

  // A path without a file name, a dot segment, an unknown file, another host, no path at all and a
  // host that only begins with app all give 404.
  for (const char* uri : {"kivo://app/", "kivo://app/../app.js", "kivo://app/secret.txt", "kivo://other/app.js",
                          "kivo://app", "kivo://application/app.js"})
    EXPECT_EQ(page_answer(uri, source).status, 404u) << uri;
  EXPECT_TRUE(is_page_origin("kivo://app/index.html"));
  EXPECT_FALSE(is_page_origin("kivo://apple/index.html"));
  EXPECT_FALSE(is_page_origin("https://app/"));
}

// inline_page puts the css in a <style> in place of the stylesheet link and the script in a bare
// <script> in place of the external script tag. It refuses, with no result, when either content
// holds its own closing tag in any case, when the script holds "<!--", when the link or the script
// tag is missing, or when the script tag comes before the link.
TEST(PageAssets, InliningRefusesWhatWouldBreakTheDocument) {
  const std::string html =
      "<head><link rel=\"stylesheet\" href=\"app.css\"><script src=\"app.js\" defer></script></head><body><p>x</p></body>";
  EXPECT_EQ(app::inline_page(html, "p{}", "go();"),
            "<head><style>p{}</style><script>go();</script></head><body><p>x</p></body>");
  struct Case {
    const char* name;
    std::string html, css, script;
  };
  const Case refused[] = {
      {"style end in the style", html, "a{} </STYLE><p>", "go();"},
      {"script end in the script", html, "p{}", "s = '</Script>';"},
      {"comment opening in the script", html, "p{}", "s = '<!--';"},
      {"no style link", "<head></head><script src=\"app.js\" defer></script>", "p{}", "go();"},
      {"no script tag", "<head><link rel=\"stylesheet\" href=\"app.css\"></head>", "p{}", "go();"},
      {"script before the style", "<script src=\"app.js\" defer></script><link rel=\"stylesheet\" href=\"app.css\">", "p{}",
       "go();"},
  };
  for (const auto& c : refused) EXPECT_FALSE(app::inline_page(c.html, c.css, c.script)) << c.name;
}

class MediaServerTest : public ::testing::Test {
 protected:
  // The 1000 bytes cycle through a to z, so a wrong offset in a range shows up in the body; port
  // stays 0 when start fails.
  MediaServerTest() {
    std::string bytes;
    for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
    write_file(dir / "my clip.webm", bytes);
    content = bytes;
    port = server.start().value_or(0);
  }
  // media_base already holds the address, the token and "/media?path=", so the percent-encoded
  // full path is appended as the query value.
  std::string url_of(const std::filesystem::path& file) {
    return server.media_base() + url::percent_encode_component(file.string());
  }
  TempDir dir;
  MediaServer server;
  std::uint16_t port = 0;
  std::string content;
};

TEST_F(MediaServerTest, ServesAllowedFilesWithRangesAndRefusesTheRest) {
  ASSERT_NE(port, 0);
  const auto clip = dir / "my clip.webm";
  EXPECT_TRUE(server.media_base().starts_with("http://127.0.0.1:" + std::to_string(port) + "/"));
  // Before allow, even a correct token and path give 403.
  EXPECT_EQ(http_request("GET", url_of(clip)).status, 403) << "never allowed";

  server.allow(clip);
  auto whole = http_request("GET", url_of(clip));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  // Range ends are inclusive: bytes=100-199 gives 100 bytes with 206, and bytes=990- gives the
  // last 10.
  auto part = http_request("GET", url_of(clip), {}, {"Range: bytes=100-199"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, content.substr(100, 100));
  auto tail = http_request("GET", url_of(clip), {}, {"Range: bytes=990-"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, content.substr(990));
  // A start past the 1000 bytes gives 416.
  EXPECT_EQ(http_request("GET", url_of(clip), {}, {"Range: bytes=5000-"}).status, 416);
  auto other_unit = http_request("GET", url_of(clip), {}, {"Range: items=0-10"});
  EXPECT_EQ(other_unit.status, 200) << "a range in a unit it does not know is ignored";
  EXPECT_EQ(other_unit.body, content);

  struct Case {
    const char* what;
    std::string url;
    std::vector<std::string> headers;
    long status;
  };
  // Same origin, but with the token left out or replaced by 32 zeros.
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string encoded = url::percent_encode_component(clip.string());
  const Case cases[] = {
      {"another path spelling", url_of(dir / "." / "my clip.webm"), {}, 403},
      {"wrong token", base + "/" + std::string(32, '0') + "/media?path=" + encoded, {}, 403},
      {"no token", base + "/media?path=" + encoded, {}, 403},
      {"foreign host", url_of(clip), {"Host: evil.example:" + std::to_string(port)}, 403},
      {"localhost by name", url_of(clip), {"Host: localhost:" + std::to_string(port)}, 403},
  };
  for (const auto& c : cases) EXPECT_EQ(http_request("GET", c.url, {}, c.headers).status, c.status) << c.what;
  EXPECT_EQ(http_request("POST", url_of(clip)).status, 405);
  // A body announced past the limit is refused as any request without the token is.
  for (const auto& [what, path, status] : {std::tuple{"no token", std::string("/media"), 403},
                                           std::tuple{"token", server.media_base().substr(base.size()), 413}}) {
    kivo::testing::RawClient client(port);
    ASSERT_TRUE(client.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Length: 9437184\r\n\r\n"));
    EXPECT_EQ(client.read_answer().value_or(kivo::testing::RawAnswer{}).status, status) << what;
  }

  // An allowed folder is not served: only regular files are, and anything else gives 404.
  std::filesystem::create_directories(dir / "folder");
  server.allow(dir / "folder");
  EXPECT_EQ(http_request("GET", url_of(dir / "folder")).status, 404) << "regular files only";
}

}  // namespace
}  // namespace kivo::platform::desktop
