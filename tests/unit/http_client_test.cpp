// The HTTP client against the loopback file server: redirects hop by hop, limits, headers.
#include "net/http_client.h"

#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/descriptors.h"
#include "support/file_server.h"

namespace kivo::net {
namespace {

using kivo::testing::FileServer;

// Each test gets a fresh client and a fresh loopback server. The user agent set here is what the
// first test expects to find, lowercased as a header name, in the server's request log.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClient client{ClientOptions{.user_agent = "kivo-test/1"}};
  FileServer server;
};

TEST_F(HttpClientTest, FollowsRedirectsAndGivesTheFinalAddressAndHeaders) {
  // The first redirect is relative: "../b/next?x=1" resolved against /a/start climbs out of /a and
  // gives /b/next?x=1, query kept. That hop then redirects with an explicit 301 to the absolute
  // path /end, so both relative and absolute targets are exercised.
  server.routes(json::Value::parse(R"([
    {"path": "/a/start", "redirect": "../b/next?x=1"},
    {"path": "/b/next?x=1", "status": 301, "redirect": "/end"},
    {"path": "/end", "headers": [["X-Thing", "  kept  "]], "body": "hello"}])"));
  auto r = client.get({.url = server.url("/a/start")});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->final_url, server.url("/end"));
  // The header lookup ignores case: it is stored as "X-Thing", found as "x-thing" and read back as
  // "X-THING". Its value "  kept  " comes back with the surrounding spaces trimmed.
  ASSERT_NE(r->header("x-thing"), nullptr);
  EXPECT_EQ(*r->header("X-THING"), "kept");
  EXPECT_EQ(r->body, "") << "the body is not read unless asked for";
  // Three logged requests mean one request per hop. The redirects are followed by new requests,
  // not answered from anything earlier.
  EXPECT_EQ(server.log().size(), 3u);
  EXPECT_EQ(server.log()[0]["headers"]["user-agent"], "kivo-test/1");
}

// The chain runs /h0 → /h1 → … → /h10 → /h11, and only /h11 answers with a body. From /h1 that is
// ten redirects and is accepted; from /h0 it is eleven, and the error must name the cause.
TEST_F(HttpClientTest, TenRedirectsAreFollowedAndTheEleventhFails) {
  json::Value routes = json::Value::array();
  for (int i = 0; i < 11; ++i)
    routes.push_back({{"path", "/h" + std::to_string(i)}, {"redirect", "/h" + std::to_string(i + 1)}});
  routes.push_back({{"path", "/h11"}, {"body", "done"}});
  server.routes(routes);
  auto ten = client.get({.url = server.url("/h1")});
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->final_url, server.url("/h11"));
  auto eleven = client.get({.url = server.url("/h0")});
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().find("Too many redirects"), std::string::npos) << eleven.error();
}

TEST_F(HttpClientTest, PerHopHeadersFollowTheHostAndUnsafeValuesAreDropped) {
  server.routes(json::Value::parse(R"([
    {"path": "/one", "host": "127.0.0.1", "redirect": ")" + server.url("/two", "localhost") + R"("},
    {"path": "/two", "host": "localhost", "body": "x"}])"));
  Request req{.url = server.url("/one")};
  // The X-Evil value carries a CR LF that would start a second header line. The test expects the
  // whole header dropped on every hop, so neither X-Evil nor the smuggled X-Injected reaches the
  // server.
  req.headers = {{"X-All", "yes"}, {"X-Evil", "a\r\nX-Injected: 1"}};
  req.per_hop = [](const url::Url& hop) { return std::vector<Header>{{"X-Host", std::string(hop.host())}}; };
  auto r = client.get(req);
  ASSERT_TRUE(r) << r.error();
  auto log = server.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["headers"]["x-host"], "127.0.0.1");
  EXPECT_EQ(log[1]["headers"]["x-host"], "localhost");
  // Headers given in req.headers, unlike per_hop ones, are expected on every hop.
  for (const auto& entry : log) {
    EXPECT_EQ(entry["headers"]["x-all"], "yes");
    EXPECT_FALSE(entry["headers"].contains("x-evil"));
    EXPECT_FALSE(entry["headers"].contains("x-injected"));
  }
}

TEST_F(HttpClientTest, TextBodiesAreValidUtf8AndLimitsEndSlowAnswers) {
  server.routes(json::Value::parse(R"([
    {"path": "/page", "body": "caf\u00e9"},
    {"path": "/slow", "delay": 30, "body": "late"}])"));
  auto page = client.get_text(server.url("/page"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->body, "caf\u00e9");

  // A 300 ms total limit against a delayed route. The check below only requires failure within 20
  // s, a wide margin for a loaded machine.
  HttpClient quick{ClientOptions{.total_timeout = std::chrono::milliseconds(300)}};
  const auto start = std::chrono::steady_clock::now();
  auto slow = quick.get({.url = server.url("/slow")});
  EXPECT_FALSE(slow);
  // Well before the server answers, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  // A scheme other than http/https is refused as an error, not tried.
  auto refused = client.get({.url = "ftp://127.0.0.1/x"});
  EXPECT_FALSE(refused);
}

TEST_F(HttpClientTest, ABodyThatFailsStillGivesTheAnswer) {
  // /cut announces Content-Length 100 but sends 6 bytes and closes. /long is 10 bytes and /ok
  // exactly 4, placed either side of the 4-byte limit below.
  server.routes(json::Value::parse(R"([
    {"path": "/cut", "headers": [["Content-Length", "100"], ["Connection", "close"]], "body": "<html>"},
    {"path": "/long", "status": 404, "body": "0123456789"},
    {"path": "/ok", "body": "0123"}])"));
  // A short body does not fail the request: status and headers come back, and the problem is
  // reported in body_error instead.
  auto cut = client.get_text(server.url("/cut"));
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->status, 200);
  EXPECT_FALSE(cut->body_error.empty());

  // With max_body_bytes = 4, a 10-byte body overflows and gives body_error, while the status (404
  // here) is still returned. A 4-byte body fits exactly and gives no error.
  HttpClient small{ClientOptions{.max_body_bytes = 4}};
  auto long_body = small.get_text(server.url("/long"));
  ASSERT_TRUE(long_body) << long_body.error();
  EXPECT_EQ(long_body->status, 404);
  EXPECT_EQ(long_body->body_error, "The answer was too long to read.");
  auto fits = small.get_text(server.url("/ok"));
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->body, "0123");
  EXPECT_EQ(fits->body_error, "");

  // Without a body to read, a short one does not matter.
  auto headers_only = client.get({.url = server.url("/cut")});
  ASSERT_TRUE(headers_only) << headers_only.error();
  EXPECT_EQ(headers_only->body_error, "");
}

TEST_F(HttpClientTest, StreamsTheFinalAnswersBodyPieceByPiece) {
  // /go has a body of its own, which must neither trigger on_answer nor reach on_chunk. /file
  // sends 100000 bytes chunked in 7000-byte pieces; the loop below expects byte i to equal i %
  // 251.
  server.routes(json::Value::parse(R"([
    {"path": "/go", "redirect": "/file", "body": "a redirect's own body"},
    {"path": "/file", "size": 100000, "chunked": true, "piece": 7000, "headers": [["X-Kind", "package"]]},
    {"path": "/gone", "status": 404, "body": "not found page"}])"));
  std::string got;
  long seen_status = 0;
  int answers = 0;
  Request req{.url = server.url("/go"), .read_body = true};
  // on_answer is expected once, for the final answer only, and before any chunk. Returning true
  // lets the body flow to on_chunk.
  req.on_answer = [&](const Response& head) {
    ++answers;
    seen_status = head.status;
    EXPECT_NE(head.header("x-kind"), nullptr);
    EXPECT_TRUE(got.empty()) << "the head comes before the body";
    return true;
  };
  req.on_chunk = [&](std::string_view piece) {
    got += piece;
    return true;
  };
  auto r = client.get(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body_error, "");
  // A body handed to on_chunk is not also collected into r->body.
  EXPECT_EQ(r->body, "") << "a streamed body is not kept";
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(seen_status, 200);
  ASSERT_EQ(got.size(), 100000u);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(static_cast<unsigned char>(got[i]), i % 251) << i;

  got.clear();
  req.url = server.url("/gone");
  // Refusing the head (status 404 ≥ 400) keeps its body from on_chunk. The request itself still
  // succeeds and reports the status.
  req.on_answer = [&](const Response& head) { return head.status < 400; };
  r = client.get(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(got, "") << "an unwanted body never reaches the receiver";

  req.url = server.url("/file");
  req.on_answer = {};
  // on_chunk returning false stops the transfer. That shows as body_error on a successful result,
  // not as a failed get.
  req.on_chunk = [&](std::string_view) { return false; };
  r = client.get(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->body_error.empty()) << "the receiver stopped it";
}

// The client's connection passes to no program started meanwhile: it is close-on-exec while a
// body comes in and while it is kept for the next request.
TEST_F(HttpClientTest, ItsConnectionIsCloseOnExec) {
  server.routes(json::Value::parse(R"([
    {"path": "/file", "size": 100000, "chunked": true, "piece": 7000},
    {"path": "/small", "body": "hello"}])"));
  // Finds this process's descriptors for TCP sockets whose peer port is the server's port, so only
  // the client's connections to this server are checked.
  const auto connections = [&] {
    std::set<std::string> targets;
    for (const auto& socket : testing::tcp_sockets())
      if (socket.peer_port == server.port()) targets.insert(socket.target);
    return testing::descriptors_of(::getpid(), targets);
  };
  std::vector<testing::Descriptor> during;
  Request req{.url = server.url("/file"), .read_body = true};
  // The snapshot is taken at the first chunk, while the body is still arriving; later chunks leave
  // it as it is.
  req.on_chunk = [&](std::string_view) {
    if (during.empty()) during = connections();
    return true;
  };
  auto streamed = client.get(req);
  ASSERT_TRUE(streamed) << streamed.error();
  // A second request after the streamed one, so that afterwards a connection is held for reuse and
  // can be inspected.
  auto small = client.get({.url = server.url("/small"), .read_body = true});
  ASSERT_TRUE(small) << small.error();
  ASSERT_EQ(small->body, "hello");
  auto kept = connections();
  ASSERT_EQ(during.size(), 1u) << "the connection while the body came";
  ASSERT_FALSE(kept.empty()) << "the connection kept for the next request";
  // The connection seen mid-body is added to the kept ones, so one loop checks both moments.
  kept.push_back(during.front());
  for (const auto& d : kept) EXPECT_TRUE(d.close_on_exec) << d.target;
}

TEST_F(HttpClientTest, ABodyThatStallsOrBreaksOffEndsWithABodyError) {
  // Both routes send 1000 of 5000 bytes. /stall then goes silent, while /cut ends the connection,
  // so both paths to a body error are covered.
  server.routes(json::Value::parse(R"([
    {"path": "/stall", "size": 5000, "cut": 1000, "stall": 30},
    {"path": "/cut", "size": 5000, "cut": 1000}])"));
  // stall_timeout bounds a silence in the body, here 1 s, separately from any total limit.
  Request req{.url = server.url("/stall"), .read_body = true, .stall_timeout = std::chrono::seconds(1)};
  std::size_t received = 0;
  req.on_chunk = [&](std::string_view piece) {
    received += piece.size();
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  auto r = client.get(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->body_error.empty());
  // The 1000 bytes that arrived before the stall are still delivered to on_chunk.
  EXPECT_EQ(received, 1000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "before the server gives up";

  req.url = server.url("/cut");
  received = 0;
  r = client.get(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->body_error.empty()) << "a body shorter than announced";
  EXPECT_EQ(received, 1000u);
}

TEST(HttpClientTlsTest, AServersOwnAuthorityIsTrustedOnlyWhenNamed) {
  // A server with its own certificate authority, which the default trust store does not know.
  testing::FileServer tls(testing::FileServer::Scheme::https);
  tls.routes(json::Value::parse(R"([{"path": "/doc", "body": "secret"}])"));
  HttpClient system_trust{ClientOptions{}};
  auto refused = system_trust.get_text(tls.url("/doc", "localhost"));
  EXPECT_FALSE(refused) << "the test authority is no authority of the system";
  HttpClient named{ClientOptions{.ca_file = tls.ca_file()}};
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto ok = named.get_text(tls.url("/doc", host));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->body, "secret");
  }
}

}  // namespace
}  // namespace kivo::net
