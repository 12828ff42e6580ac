/*
 * Tests the web shell end to end over real sockets. The fixture starts the shell with 0, reads
 * back the port it listens on and runs its loop on a separate thread. Every invoked command
 * reaches handle(), which records the calling thread and answers directly, through a shell call,
 * or by parking the reply for the test to give later. Requests are written by hand with the Host
 * and X-Kivo-Token headers the shell checks, sent by RawClient, and judged by status, head and
 * body. Tests without the fixture cover page injection, script hashes and the post/quit loop.
 */
#include "shells/web/web_shell.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shells/web/page.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace web = kivo::platform::web;
namespace app = kivo::app;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

using Client = kivo::testing::RawClient;
using HttpAnswer = kivo::testing::RawAnswer;

class WebShellTest : public ::testing::Test {
 protected:
  // The handler is installed before start. The loop thread records its own id in loop_id_, and
  // AnswersInvokeOnTheMainContext compares every handler call against that id.
  void SetUp() override {
    shell_.set_invoke_handler([this](std::string_view name, std::string_view args, app::Reply reply) {
      return handle(name, args, std::move(reply));
    });
    // start yields a result that tests as bool and carries error() on failure, so a shell that
    // cannot listen stops the test with its message.
    auto line = shell_.start(0);
    ASSERT_TRUE(line) << line.error();
    port_ = shell_.port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    loop_ = std::thread([this] {
      loop_id_ = std::this_thread::get_id();
      shell_.run();
    });
  }

  // run returns only after quit, as WebShellLoop shows, so quit has to come before join or
  // TearDown would block forever.
  void TearDown() override {
    shell_.quit(0);
    if (loop_.joinable()) loop_.join();
  }

  // Each call appends its thread id under mutex_ before dispatching. Returning false, only for
  // names not listed here, makes the shell answer "command <name> not found". Every listed command
  // returns true, even when its reply comes later.
  bool handle(std::string_view name, std::string_view args, app::Reply reply) {
    {
      std::lock_guard lock(mutex_);
      handler_threads_.push_back(std::this_thread::get_id());
    }
    if (name == "echo") {
      reply(std::string(args));
    } else if (name == "fail") {
      reply(std::unexpected(std::string("it \"broke\"\n")));
    } else if (name == "open") {
      // The reply is JSON text: null when open_url reports success, false otherwise.
      reply(shell_.open_url("https://example.com/a?b=1") ? std::string("null") : std::string("false"));
    } else if (name == "focused") {
      reply(std::string(shell_.window_focused() ? "true" : "false"));
    } else if (name == "clipboard") {
      auto text = shell_.read_clipboard();
      // dump() turns the text into a JSON string literal, so quotes and newlines survive the trip;
      // an empty optional becomes null.
      reply(text ? Json(*text).dump() : std::string("null"));
    } else if (name == "pick") {
      // The reply is copied into the callback, so it can answer after handle has returned.
      shell_.pick_folder([reply](std::optional<std::string> folder) {
        reply(folder ? Json(*folder).dump() : std::string("null"));
      });
    } else if (name == "later") {
      std::lock_guard lock(mutex_);
      // The reply is stored without being called, so the HTTP response stays open until the test
      // calls it. The notify wakes the test waiting on parked_changed_.
      parked_ = std::move(reply);
      parked_changed_.notify_all();
    } else {
      return false;
    }
    return true;
  }

  // extra_headers must end each header with CRLF, because they are spliced in just before
  // Content-Length. Content-Length comes from the body: for "{}" it is "Content-Length: 2".
  std::string request(std::string_view method, std::string_view target, std::string_view body = {},
                      std::string_view extra_headers = {}) const {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host_ +
           "\r\nX-Kivo-Token: " + shell_.token() + "\r\n" + std::string(extra_headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

  // One request on a fresh connection.
  HttpAnswer exchange(const std::string& raw) {
    // A fresh connection per call keeps one failed exchange from disturbing the next.
    Client client(port_);
    // The checks here use EXPECT rather than ASSERT, so a failure is reported and the caller goes
    // on.
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send(raw));
    auto answer = client.read_answer();
    // Only the request line is printed, cut at the first CR, so megabyte bodies do not flood the
    // log.
    EXPECT_TRUE(answer) << "no answer to " << raw.substr(0, raw.find('\r'));
    // A missing answer becomes a default HttpAnswer, so the caller's status check fails instead of
    // dereferencing nothing.
    return answer.value_or(HttpAnswer{});
  }

  HttpAnswer invoke(std::string_view command, std::string_view body) {
    return exchange(request("POST", "/invoke/" + std::string(command), body));
  }

  // Opens an event stream and reads its response head, after which the stream gets every emit.
  std::unique_ptr<Client> open_events(bool token_in_query) {
    // With token_in_query the request carries the token only in the query and names localhost as
    // Host. This exercises the second way the shell accepts for /events.
    auto client = std::make_unique<Client>(port_);
    EXPECT_TRUE(client->connected());
    if (token_in_query) {
      client->send("GET /events?token=" + shell_.token() + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                   "\r\n\r\n");
    } else {
      client->send(request("GET", "/events"));
    }
    // Reading through the blank line consumes the whole head, so later read_until calls on the
    // returned client see only events.
    auto head = client->read_until("\r\n\r\n");
    EXPECT_TRUE(head);
    EXPECT_NE(head.value_or("").find("200"), std::string::npos);
    EXPECT_NE(head.value_or("").find("text/event-stream"), std::string::npos);
    EXPECT_NE(head.value_or("").find("no-cache"), std::string::npos);
    return client;
  }

  web::WebShell shell_;
  std::uint16_t port_ = 0;
  std::string host_;
  std::thread loop_;
  // Atomic because the loop thread writes it while the test thread reads it.
  std::atomic<std::thread::id> loop_id_;
  // Guards handler_threads_ and parked_, which the loop thread writes and the test thread reads.
  std::mutex mutex_;
  std::vector<std::thread::id> handler_threads_;
  std::condition_variable parked_changed_;
  app::Reply parked_;
};

// The token is 32 lowercase hex characters, and a second shell gets a different one.
TEST_F(WebShellTest, PrintsItsAddressWithAFreshToken) {
  EXPECT_EQ(shell_.url_line(), "web shell: http://127.0.0.1:" + std::to_string(port_) + "/?token=" + shell_.token());
  EXPECT_EQ(shell_.token().size(), 32u);
  EXPECT_EQ(shell_.token().find_first_not_of("0123456789abcdef"), std::string::npos);
  web::WebShell other;
  EXPECT_NE(other.token(), shell_.token());
}

TEST_F(WebShellTest, ChecksHostAndTokenBeforeRouting) {
  auto port = std::to_string(port_);
  auto token = shell_.token();
  auto wrong = std::string(32, '0');
  auto raw = [](std::string line, std::string host, std::string headers = {}) {
    return line + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "Content-Length: 0\r\n\r\n";
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"no token", raw("POST /invoke/echo", "127.0.0.1:" + port), 403},
      {"wrong token", raw("POST /invoke/echo", "127.0.0.1:" + port, "X-Kivo-Token: " + wrong + "\r\n"), 403},
      {"token prefix", raw("POST /invoke/echo", "127.0.0.1:" + port, "X-Kivo-Token: " + token.substr(0, 31) + "\r\n"),
       403},
      {"foreign host", raw("POST /invoke/echo", "evil.example:" + port, "X-Kivo-Token: " + token + "\r\n"), 403},
      {"other port", raw("POST /invoke/echo", "127.0.0.1:1", "X-Kivo-Token: " + token + "\r\n"), 403},
      {"host without port", raw("GET /?token=" + token, "127.0.0.1"), 403},
      {"query token on invoke", raw("POST /invoke/echo?token=" + token, "127.0.0.1:" + port), 403},
      {"query token on the log", raw("GET /shell/log?token=" + token, "127.0.0.1:" + port), 403},
      {"wrong query token", raw("GET /events?token=" + wrong, "127.0.0.1:" + port), 403},
      {"unknown path, no token", raw("GET /nothing", "127.0.0.1:" + port), 403},
      {"unknown path", raw("GET /nothing", "127.0.0.1:" + port, "X-Kivo-Token: " + token + "\r\n"), 404},
      {"invoke by GET", raw("GET /invoke/echo", "127.0.0.1:" + port, "X-Kivo-Token: " + token + "\r\n"), 404},
      {"not HTTP", "NOT HTTP\r\n\r\n", 400},
      {"localhost", raw("POST /invoke/echo", "LOCALHOST:" + port, "X-Kivo-Token: " + token + "\r\n"), 200},
      {"page by query token", raw("GET /?token=" + token, "localhost:" + port), 200},
      {"page file without token", raw("GET /index.html", "127.0.0.1:" + port), 403},
      {"script without token", raw("GET /app.js", "127.0.0.1:" + port), 200},
      {"style sheet without token", raw("GET /app.css", "localhost:" + port), 200},
      {"script for a foreign host", raw("GET /app.js", "evil.example:" + port), 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(c.request).status, c.status) << c.what;
  }
}

// The cases show that an empty body reaches the handler as {} and that command names are matched
// case-sensitively. Every answer, including a failure, is a 200 JSON envelope.
TEST_F(WebShellTest, AnswersInvokeOnTheMainContext) {
  struct Case {
    const char* command;
    const char* body;
    Json answer;
  };
  const Case cases[] = {
      {"echo", R"({"url":"https://a.example/","n":[1,2.5]})",
       Json{{"ok", true}, {"value", {{"url", "https://a.example/"}, {"n", {1, 2.5}}}}}},
      {"echo", "", Json{{"ok", true}, {"value", Json::object()}}},
      {"fail", "{}", Json{{"ok", false}, {"error", "it \"broke\"\n"}}},
      {"missing", "{}", Json{{"ok", false}, {"error", "command missing not found"}}},
      {"Echo", "{}", Json{{"ok", false}, {"error", "command Echo not found"}}},
  };
  // All on one connection: keep-alive must carry request after request.
  Client client(port_);
  ASSERT_TRUE(client.connected());
  // All cases share one connection, so each send depends on keep-alive having kept it open after
  // the previous answer.
  for (const auto& c : cases) {
    ASSERT_TRUE(client.send(request("POST", std::string("/invoke/") + c.command, c.body)));
    auto answer = client.read_answer();
    ASSERT_TRUE(answer) << c.command;
    EXPECT_EQ(answer->status, 200) << c.command;
    EXPECT_NE(answer->head.find("application/json"), std::string::npos);
    EXPECT_EQ(Json::parse(answer->body), c.answer) << c.command << ": " << answer->body;
  }
  std::lock_guard lock(mutex_);
  // Exactly one handler call per case, and each one on the loop thread.
  ASSERT_EQ(handler_threads_.size(), std::size(cases));
  for (auto id : handler_threads_) EXPECT_EQ(id, loop_id_.load());
}

TEST_F(WebShellTest, ReplyGivenLaterFromAnotherThreadArrives) {
  Client client(port_);
  ASSERT_TRUE(client.send(request("POST", "/invoke/later", "{}")));
  app::Reply reply;
  {
    std::unique_lock lock(mutex_);
    // The request is handled on the loop thread, so the test waits, bounded by kStateDeadline,
    // until handle has parked the reply.
    ASSERT_TRUE(parked_changed_.wait_for(lock, kivo::testing::kStateDeadline, [&] { return static_cast<bool>(parked_); }));
    // std::exchange leaves parked_ empty, so a later park would be a fresh reply.
    reply = std::exchange(parked_, nullptr);
  }
  // The reply is called from a thread that is neither the loop nor the test. The second call shows
  // that only the first answer reaches the client.
  std::thread worker([reply] {
    reply(std::string(R"({"done":true})"));
    reply(std::string("\"second answers are ignored\""));
  });
  worker.join();
  auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(Json::parse(answer->body), (Json{{"ok", true}, {"value", {{"done", true}}}}));
}

// One stream authenticates by header and one by query token. Both must see the same four events,
// in the order a single other thread emitted them.
TEST_F(WebShellTest, EventsReachEveryStreamInEmitOrder) {
  auto first = open_events(false);
  auto second = open_events(true);
  std::thread emitter([this] {
    shell_.emit("job", R"({"id":"a","phase":"queued"})");
    shell_.emit("job-removed", R"("a")");
    shell_.emit("external-add", "null");
    shell_.emit("voice-partial", "\"two\\nlines\"");
  });
  emitter.join();
  const std::string expected =
      "event: job\ndata: {\"id\":\"a\",\"phase\":\"queued\"}\n\n"
      "event: job-removed\ndata: \"a\"\n\n"
      "event: external-add\ndata: null\n\n"
      "event: voice-partial\ndata: \"two\\nlines\"\n\n";
  // Each event ends with a blank line, so four reads through "\n\n" collect exactly the four
  // events.
  for (auto* stream : {first.get(), second.get()}) {
    std::string got;
    for (int i = 0; i < 4; ++i) got += stream->read_until("\n\n").value_or("");
    EXPECT_EQ(got, expected);
  }
}

// The payload is 8192 x's plus two quotes. 128 of them make about 1 MiB per batch, and 72 batches
// make about 72 MiB.
TEST_F(WebShellTest, SlowStreamIsDroppedWithoutHoldingBackOthers) {
  auto slow = open_events(false);
  auto steady = open_events(false);
  // Far more in all than one stream may fall behind by (72 MiB, past the ceiling of 64), in
  // batches the steady stream keeps up with; the slow stream reads nothing meanwhile. An emit that
  // waited for it would hang here.
  const std::string payload = "\"" + std::string(8 * 1024, 'x') + "\"";
  for (int batch = 0; batch < 72; ++batch) {
    for (int i = 0; i < 128; ++i) shell_.emit("filler", payload);
    shell_.emit("tick", std::to_string(batch));
    // Waiting for each batch's tick keeps the steady stream drained, so only the slow stream falls
    // behind.
    ASSERT_TRUE(steady->read_until("event: tick\ndata: " + std::to_string(batch) + "\n\n")) << batch;
  }
  EXPECT_TRUE(slow->closed_by_server());
}

TEST_F(WebShellTest, PageCarriesTheBridgeWithTheTokenAsJson) {
  shell_.set_page("<!doctype html><html><head lang=\"en\"><title>t</title></head><body>hi</body></html>");
  // The page is fetched with the token in the query, which the host checks accept for /.
  auto answer = exchange("GET /?token=" + shell_.token() + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
  ASSERT_EQ(answer.status, 200);
  EXPECT_NE(answer.head.find("text/html"), std::string::npos);
  const auto& html = answer.body;
  auto script = html.find("<script>");
  ASSERT_NE(script, std::string::npos);
  // `<head lang="en">` is 16 characters long, so this equality holds only if the script starts
  // right after that start tag.
  EXPECT_EQ(html.rfind("<head lang=\"en\">", script) + 16, script) << "the script must open the head";
  EXPECT_LT(script, html.find("<title>"));
  // The token appears as a JSON string literal inside the bridge.
  EXPECT_NE(html.find("const token = \"" + shell_.token() + "\";"), std::string::npos);
  for (auto part : {"window, \"kivo\"", "invoke", "listen", "assetUrl", "X-Kivo-Token", "EventSource"}) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
  EXPECT_NE(html.find("<body>hi</body>"), std::string::npos);
}

TEST_F(WebShellTest, ServesTheCompiledInPage) {
  auto page = exchange("GET /index.html?token=" + shell_.token() + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
  ASSERT_EQ(page.status, 200);
  const std::string source = kivo::testing::read_file(KIVO_PAGE_DOCUMENT);
  EXPECT_NE(page.body.find("<script src=\"app.js\" defer></script>"), std::string::npos);
  EXPECT_NE(page.body.find("<script>"), std::string::npos) << "the bridge comes with the page";
  // The sizes show that the served page is the compiled-in document with exactly the bridge script
  // added and nothing else changed.
  EXPECT_EQ(page.body.size(), source.size() + web::bridge_script(shell_.token()).size());
  // The page's policy, with exactly the bridge let in beside the page's own files.
  const std::string bridge = web::bridge_source(shell_.token());
  EXPECT_NE(page.body.find("<script>" + bridge + "</script>"), std::string::npos);
  const std::string policy =
      "default-src 'self'; img-src 'self' https: http: data: blob:; media-src 'self' blob:; "
      "frame-src https://www.youtube-nocookie.com https://www.youtube.com https://www.dailymotion.com "
      "https://geo.dailymotion.com https://w.soundcloud.com; style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; script-src 'self' " + web::script_hash_source(bridge) + "; connect-src 'self'";
  // script-src admits the inline bridge only through its SHA-256 hash, which is computed from the
  // same bridge_source text.
  EXPECT_NE(page.head.find("Content-Security-Policy: " + policy + "\r\n"), std::string::npos) << page.head;

  // The script is fetched without a token.
  auto script = exchange("GET /app.js HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n");
  ASSERT_EQ(script.status, 200);
  EXPECT_EQ(script.body, kivo::testing::read_file(KIVO_PAGE_SCRIPT));
  EXPECT_NE(script.head.find("text/javascript"), std::string::npos);
}

// The script goes right after the head start tag, whatever its case or attributes. `<header>` does
// not count as head. Without a head, the script goes after `<html>`, else after the doctype, else
// at the very start.
TEST(WebShellPage, InjectsTheScriptAtTheTopOfTheHead) {
  struct Case {
    const char* html;
    const char* expected;
  };
  const Case cases[] = {
      {"<html><head><title>a</title></head></html>", "<html><head>S<title>a</title></head></html>"},
      {"<!DOCTYPE html><HTML><HEAD class=x>\n<meta></HEAD>", "<!DOCTYPE html><HTML><HEAD class=x>S\n<meta></HEAD>"},
      {"<html><header>h</header></html>", "<html>S<header>h</header></html>"},
      {"<!doctype html><body>b</body>", "<!doctype html>S<body>b</body>"},
      {"<p>fragment</p>", "S<p>fragment</p>"},
      {"", "S"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::inject_script(c.html, "S"), c.expected) << c.html;
}

TEST(WebShellPage, ScriptHashSourcesAreSha256InBase64) {
  // The value takes the CSP form: the hash source in single quotes, prefixed with sha256-.
  EXPECT_EQ(web::script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(web::script_hash_source("alert('Hello, world.');"),
            "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
}

// The quote is backslash-escaped and `</` is written as `<\/`, so the element's closing tag is the
// only `</script>` left.
TEST(WebShellPage, TokenCannotCloseTheScript) {
  auto script = web::bridge_script("a\"</script><b>");
  EXPECT_NE(script.find(R"(const token = "a\"<\/script><b>";)"), std::string::npos);
  EXPECT_EQ(script.find("</script>"), script.rfind("</script>")) << "only the element's own end tag";
}

TEST_F(WebShellTest, StandInsAreLoggedAndSteeredOverHttp) {
  EXPECT_EQ(invoke("open", "{}").status, 200);
  auto log = Json::parse(exchange(request("GET", "/shell/log")).body);
  ASSERT_TRUE(log.is_array());
  EXPECT_NE(std::ranges::find(log, Json{{"call", "open_url"}, {"args", {"https://example.com/a?b=1"}}}), log.end())
      << log.dump();

  struct Step {
    const char* path;
    const char* body;
    int status;
    const char* command;  // invoked after the step, with its expected value
    Json value;
  };
  const Step steps[] = {
      {"/shell/focus", R"({"focused":true})", 200, "focused", true},
      {"/shell/focus", R"({"focused":false})", 200, "focused", false},
      {"/shell/clipboard", R"({"text":"copied"})", 200, "clipboard", "copied"},
      {"/shell/clipboard", R"({"text":null})", 200, "clipboard", nullptr},
      {"/shell/pick", R"({"folder":"/tmp/chosen"})", 200, "pick", "/tmp/chosen"},
      {"/shell/focus", R"({"focused":"yes"})", 400, "pick", nullptr},  // the canned folder was used once
      {"/shell/pick", "not json", 400, "focused", false},
  };
  // Each step posts its body, then invokes the step's command and compares its value. A 400 step
  // leaves the earlier state in place: focus stays false after the invalid focus body, and the
  // canned folder, once used, gives null.
  for (const auto& step : steps) {
    EXPECT_EQ(exchange(request("POST", step.path, step.body)).status, step.status) << step.path << " " << step.body;
    auto answer = Json::parse(invoke(step.command, "{}").body);
    EXPECT_EQ(answer, (Json{{"ok", true}, {"value", step.value}})) << step.command << " after " << step.body;
  }
}

// A single header of 20 KiB makes the head too large, and the answer is 431.
TEST_F(WebShellTest, RefusesOversizedRequests) {
  EXPECT_EQ(exchange(request("POST", "/invoke/echo", {}, "X-Big: " + std::string(20 * 1024, 'a') + "\r\n")).status,
            431);
  // A body over 8 MiB, announced or sent in chunks, gets the refusal every command failure gets.
  const std::string head = "POST /invoke/echo HTTP/1.1\r\nHost: " + host_ + "\r\nX-Kivo-Token: " + shell_.token() + "\r\n";
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string piece(1 << 20, 'a');
  // 0x100000 is 1 MiB, so nine chunks carry 9 MiB, one more than the limit.
  for (int i = 0; i < 9; ++i) chunked += "100000\r\n" + piece + "\r\n";
  chunked += "0\r\n\r\n";
  const Json refusal = {{"ok", false}, {"error", "The request is too large: its body may hold at most 8 MiB."}};
  // Without the token or with a foreign Host it is refused like any other request, whatever it announces.
  const std::string announced = "Content-Length: 9437184\r\n\r\n";
  for (const auto& [what, raw] :
       {std::pair{"no token", "POST /invoke/echo HTTP/1.1\r\nHost: " + host_ + "\r\n" + announced},
        std::pair{"foreign host", "POST /invoke/echo HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) +
                                      "\r\nX-Kivo-Token: " + shell_.token() + "\r\n" + announced}})
    EXPECT_EQ(exchange(raw).status, 403) << what;
  for (const auto& [what, raw] : {std::pair{"announced", head + "Content-Length: 9437184\r\n\r\n"},
                                  std::pair{"sent in chunks", chunked}}) {
    const auto answer = exchange(raw);
    EXPECT_EQ(answer.status, 413) << what;
    EXPECT_NE(answer.head.find("application/json"), std::string::npos) << what << ": " << answer.head;
    // Passing false to parse makes a non-JSON body compare unequal instead of throwing.
    EXPECT_EQ(Json::parse(answer.body, nullptr, false), refusal) << what << ": " << answer.body;
  }
  // Up to the limit it is a command's body like any other.
  const std::string most(8 << 20, 'b');
  // most holds 8 MiB. Dropping two characters leaves room for the two quotes, so the body is
  // exactly 8388608 bytes, which is still accepted and echoed back.
  EXPECT_EQ(Json::parse(invoke("echo", "\"" + most.substr(2) + "\"").body)["value"], most.substr(2));
}

TEST_F(WebShellTest, ServesOnlyAllowedAssetsWithRanges) {
  char pattern[] = "/tmp/kivo-web-shell-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so pattern then names the new folder.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::filesystem::path dir = pattern;
  std::ofstream(dir / "clip.mp4") << "0123456789";
  std::ofstream(dir / "other.mp4") << "secret";
  // Only clip.mp4 is allowed. other.mp4 sits in the same folder to show that neighbouring files
  // stay refused.
  ASSERT_TRUE(shell_.allow_asset(dir / "clip.mp4"));

  // range must end with CRLF when given; the final CRLF closes the head.
  auto get = [&](const std::filesystem::path& file, std::string range) {
    return exchange("GET /asset?path=" + file.string() + "&token=" + shell_.token() + " HTTP/1.1\r\nHost: " + host_ +
                    "\r\n" + range + "\r\n");
  };
  auto whole = get(dir / "clip.mp4", "");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_NE(whole.head.find("video/mp4"), std::string::npos);
  auto part = get(dir / "clip.mp4", "Range: bytes=2-4\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_NE(part.head.find("bytes 2-4/10"), std::string::npos);
  // A suffix range of -3 gives the last three of the ten bytes.
  EXPECT_EQ(get(dir / "clip.mp4", "Range: bytes=-3\r\n").body, "789");
  // Offset 10 lies past the last byte of a 10-byte file, so the range is unsatisfiable and the
  // answer is 416.
  EXPECT_EQ(get(dir / "clip.mp4", "Range: bytes=10-\r\n").status, 416);
  auto other_unit = get(dir / "clip.mp4", "Range: items=0-10\r\n");
  EXPECT_EQ(other_unit.status, 200) << "a range in a unit it does not know is ignored";
  EXPECT_EQ(other_unit.body, "0123456789");
  EXPECT_EQ(get(dir / "other.mp4", "").status, 403);
  // The path goes through a folder that does not exist and back up, yet it is still refused.
  EXPECT_EQ(get(dir / "sub" / ".." / "other.mp4", "").status, 403);
  std::filesystem::remove_all(dir);
}

// No fixture: the shell is never started. All 500 posts and quit(3) happen before run is called,
// and run still executes every posted function in posting order before returning 3.
TEST(WebShellLoop, RunsPostedFunctionsInOrderThenQuits) {
  web::WebShell shell;
  std::vector<int> order;
  std::thread poster([&] {
    for (int i = 0; i < 500; ++i) shell.post([&order, i] { order.push_back(i); });
    shell.quit(3);
  });
  poster.join();
  EXPECT_EQ(shell.run(), 3);
  ASSERT_EQ(order.size(), 500u);
  EXPECT_TRUE(std::ranges::is_sorted(order));
}

}  // namespace
