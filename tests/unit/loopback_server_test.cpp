// The loopback server library: the guard's fixed order (Host, then credential, then route), and
// what the server's options promise its users (keep-alive or close, one request at a time,
// limits, the peer, the headers, a port of its own).
#include "loopback/server.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback/file_answer.h"
#include "support/descriptors.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo::loopback {
namespace {

using testing::eventually;
using testing::RawAnswer;
using testing::RawClient;
using namespace std::chrono_literals;

// "<method> <target>" with the given header lines, and nothing else.
std::string raw(std::string_view line, std::string_view headers = {}, std::string_view body = {}) {
  return std::string(line) + " HTTP/1.1\r\n" + std::string(headers) + "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

RawAnswer round_trip(std::uint16_t port, const std::string& request) {
  RawClient client(port);
  EXPECT_TRUE(client.connected());
  EXPECT_TRUE(client.send(request));
  return client.read_answer().value_or(RawAnswer{});
}

// A guard with one of each kind of route; it notes every request that reached routing.
class GuardTest : public ::testing::TestWithParam<HostCase> {
 protected:
  GuardTest()
      : server_(Guard{
            .host_names = {"127.0.0.1", "localhost"},
            .host_case = GetParam(),
            .credential = [](const Request& request) {
              const auto* key = request.header("X-Key");
              return key && same_secret(*key, "sesame");
            },
            .admitted =
                [this](const Request& request) {
                  std::lock_guard lock(mutex_);
                  admitted_.push_back(request.method + " " + request.path);
                },
            .routes = {{.method = "GET", .path = "/open", .open = true, .answer = ok},
                       {.method = "GET", .path = "/thing", .answer = ok},
                       {.method = "POST", .path = "/call/", .prefix = true, .answer = ok}},
            .refused = Response{.status = 403, .body = "no"},
            .wrong_method = Response{.status = 405},
        }) {
    port_ = server_.start(0).value_or(0);
  }

  static void ok(const Request& request, const Responder& responder) {
    responder.send(Response{.body = request.method + " " + request.path});
  }

  std::vector<std::string> admitted() {
    std::lock_guard lock(mutex_);
    return std::exchange(admitted_, {});
  }

  std::mutex mutex_;
  std::vector<std::string> admitted_;
  Server server_;
  std::uint16_t port_ = 0;
};

TEST_P(GuardTest, ChecksHostThenCredentialThenRoute) {
  ASSERT_NE(port_, 0);
  const bool any_case = GetParam() == HostCase::any;
  const std::string port = std::to_string(port_);
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string key = "X-Key: sesame\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      // Host first: nothing else counts until it passes.
      {"no Host", raw("GET /thing", key), 403},
      {"foreign Host, right key, known route", raw("GET /thing", "Host: evil.example:" + port + "\r\n" + key), 403},
      {"foreign Host on an open route", raw("GET /open", "Host: evil.example:" + port + "\r\n"), 403},
      {"Host without port", raw("GET /thing", "Host: 127.0.0.1\r\n" + key), 403},
      {"Host with another port", raw("GET /thing", "Host: 127.0.0.1:1\r\n" + key), 403},
      {"Host with the port twice", raw("GET /thing", "Host: 127.0.0.1:" + port + ":" + port + "\r\n" + key), 403},
      {"two good Host headers", raw("GET /thing", host + host + key), 403},
      {"a good Host, then a foreign one", raw("GET /thing", host + "hOST: evil.example:" + port + "\r\n" + key), 403},
      {"localhost", raw("GET /thing", "Host: localhost:" + port + "\r\n" + key), 200},
      {"LOCALHOST", raw("GET /thing", "Host: LOCALHOST:" + port + "\r\n" + key), any_case ? 200 : 403},
      // Then the credential, before any route is looked at.
      {"no key, known route", raw("GET /thing", host), 403},
      {"wrong key", raw("GET /thing", host + "X-Key: sesamf\r\n"), 403},
      {"key prefix", raw("GET /thing", host + "X-Key: sesam\r\n"), 403},
      {"no key, unknown path", raw("GET /nothing", host), 403},
      {"no key, known path, other method", raw("POST /thing", host), 403},
      {"no key, open route", raw("GET /open", host), 200},
      {"no key, open path, other method", raw("POST /open", host), 403},
      {"key in any letter case of its name", raw("GET /thing", host + "x-kEY: sesame\r\n"), 200},
      // Then the route.
      {"unknown path", raw("GET /nothing", host + key), 404},
      {"known path, other method", raw("PUT /thing", host + key), 405},
      {"path with a query", raw("GET /thing?a=1", host + key), 200},
      {"path with a trailing slash", raw("GET /thing/", host + key), 404},
      {"path in capitals", raw("GET /THING", host + key), 404},
      {"prefix route", raw("POST /call/echo", host + key), 200},
      {"prefix route, bare", raw("POST /call/", host + key), 200},
      {"prefix without its slash", raw("POST /callecho", host + key), 404},
      {"malformed", "NOT HTTP\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto answer = round_trip(port_, c.request);
    EXPECT_EQ(answer.status, c.status) << c.what;
    const auto reached = admitted();
    // Only what passed both checks reaches routing; an open route is answered without the key.
    const bool passed = c.status != 403 && c.status != 400;
    EXPECT_EQ(reached.size(), passed ? 1u : 0u) << c.what;
    if (c.status == 403) {
      EXPECT_EQ(answer.body, "no") << c.what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(HostCases, GuardTest, ::testing::Values(HostCase::exact, HostCase::any));

// A route that keeps its responders for the test to answer.
struct Parking {
  std::mutex mutex;
  std::vector<std::pair<Request, Responder>> parked;

  Route route(std::string path) {
    return Route{.method = "GET", .path = std::move(path), .answer = [this](const Request& request, const Responder& r) {
                   std::lock_guard lock(mutex);
                   parked.emplace_back(request, r);
                 }};
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return parked.size();
  }
  void answer(std::size_t index, std::string body) {
    std::lock_guard lock(mutex);
    parked.at(index).second.send(Response{.body = std::move(body)});
  }
};

Guard open_guard(std::vector<Route> routes) {
  return Guard{.host_names = {"127.0.0.1"}, .credential = [](const Request&) { return true; }, .routes = std::move(routes)};
}

// GET /events opens an event stream.
Route events_route() {
  return Route{.method = "GET", .path = "/events", .answer = [](const Request&, const Responder& r) {
                 r.send(Response{.event_stream = true});
               }};
}

std::string get(std::uint16_t port, std::string_view path, std::string_view headers = {}) {
  return raw("GET " + std::string(path), "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" + std::string(headers));
}

TEST(LoopbackServer, OneAtATimeHoldsEveryOtherRequestUntilTheAnswer) {
  for (bool one_at_a_time : {false, true}) {
    Parking parking;
    Server server(open_guard({parking.route("/wait")}), ServerOptions{.one_at_a_time = one_at_a_time});
    auto port = server.start(0).value_or(0);
    RawClient first(port), second(port);
    ASSERT_TRUE(first.send(get(port, "/wait")));
    ASSERT_TRUE(eventually([&] { return parking.count() == 1; }));
    ASSERT_TRUE(second.send(get(port, "/wait")));
    if (!one_at_a_time) {
      EXPECT_TRUE(eventually([&] { return parking.count() == 2; })) << "without the option both are in at once";
      parking.answer(1, "second");
      parking.answer(0, "first");
    } else {
      EXPECT_FALSE(eventually([&] { return parking.count() == 2; }, 300ms)) << "the second came in too early";
      parking.answer(0, "first");
      ASSERT_TRUE(eventually([&] { return parking.count() == 2; })) << "the second never came in";
      parking.answer(1, "second");
    }
    EXPECT_EQ(first.read_answer().value_or(RawAnswer{}).body, "first");
    EXPECT_EQ(second.read_answer().value_or(RawAnswer{}).body, "second");
  }
}

TEST(LoopbackServer, KeepsConnectionsOpenOrClosesEachAfterItsAnswer) {
  auto echo = Route{.method = "GET", .path = "/", .answer = [](const Request&, const Responder& r) {
                      r.send(Response{.body = "hi"});
                    }};
  for (bool keep_alive : {true, false}) {
    Server server(open_guard({echo}), ServerOptions{.keep_alive = keep_alive});
    auto port = server.start(0).value_or(0);
    RawClient client(port);
    ASSERT_TRUE(client.send(get(port, "/")));
    auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "hi");
    EXPECT_EQ(answer->head.find("Connection: close") != std::string::npos, !keep_alive) << answer->head;
    if (keep_alive) {
      ASSERT_TRUE(client.send(get(port, "/")));
      EXPECT_EQ(client.read_answer().value_or(RawAnswer{}).body, "hi") << "a second request on the same connection";
    } else {
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

TEST(LoopbackServer, RequestsCarryTheirHeadersInOrderAndThePeer) {
  std::mutex mutex;
  std::optional<Request> seen;
  Server server(open_guard({Route{.method = "POST", .path = "/", .answer = [&](const Request& request, const Responder& r) {
                                    std::lock_guard lock(mutex);
                                    seen = request;
                                    r.send(Response{});
                                  }}}));
  auto port = server.start(0).value_or(0);
  auto answer = round_trip(port, raw("POST /?q=1", "Host: 127.0.0.1:" + std::to_string(port) +
                                                     "\r\nX-Kivo-Browser: Firefox\r\nx-kivo-browser: second\r\n"
                                                     "ORIGIN: moz-extension://abc\r\n",
                                   "{}"));
  EXPECT_EQ(answer.status, 200);
  std::lock_guard lock(mutex);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->path, "/");
  EXPECT_EQ(seen->query, "q=1");
  EXPECT_EQ(seen->body, "{}");
  std::vector<std::string> names;
  for (const auto& header : seen->headers) names.push_back(header.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-Kivo-Browser", "x-kivo-browser", "ORIGIN", "Content-Length"}));
  ASSERT_NE(seen->header("x-KIVO-browser"), nullptr);
  EXPECT_EQ(*seen->header("x-KIVO-browser"), "Firefox") << "the first of two";
  EXPECT_EQ(*seen->header("Origin"), "moz-extension://abc");
  EXPECT_EQ(seen->header("X-Kivo-Client"), nullptr);
  EXPECT_EQ(seen->peer.address, "127.0.0.1");
  EXPECT_NE(seen->peer.port, 0);
  EXPECT_NE(seen->peer.port, port);
}

TEST(LoopbackServer, RefusesOversizedRequestsByItsLimits) {
  Server server(open_guard({Route{.method = "POST", .path = "/", .answer = [](const Request& request, const Responder& r) {
                                    r.send(Response{.body = std::to_string(request.body.size())});
                                  }}}),
                ServerOptions{.header_limit = 1024, .body_limit = 100});
  auto port = server.start(0).value_or(0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  EXPECT_EQ(round_trip(port, raw("POST /", host, std::string(100, 'x'))).body, "100");
  EXPECT_EQ(round_trip(port, raw("POST /", host, std::string(101, 'x'))).status, 413);
  EXPECT_EQ(round_trip(port, raw("POST /", host + "X-Big: " + std::string(1100, 'a') + "\r\n")).status, 431);
}

// With cut_long_body a longer body is not refused: the request goes on with its first bytes, the
// rest is left unread and the connection closes after the answer.
TEST(LoopbackServer, CutsALongBodyAtTheLimitWhenAsked) {
  Server server(open_guard({Route{.method = "POST", .path = "/", .answer = [](const Request& request, const Responder& r) {
                                    r.send(Response{.body = request.body});
                                  }}}),
                ServerOptions{.body_limit = 10, .cut_long_body = true});
  auto port = server.start(0).value_or(0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    std::string request;
    std::string body;
    bool closed;
  };
  const std::vector<Case> cases = {
      {raw("POST /", host, "0123456789"), "0123456789", false},
      {raw("POST /", host, "0123456789abcdef"), "0123456789", true},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n0123456789ab", "0123456789", true},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n6789ab\r\n0\r\n\r\n",
       "0123456789", true},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n0\r\n\r\n", "0123", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(port);
    ASSERT_TRUE(client.send(c.request));
    auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->head.find("Connection: close") != std::string::npos, c.closed) << answer->head;
  }
}

TEST(LoopbackServer, TellsAClientThatWaitsToSendItsBody) {
  Server server(open_guard({Route{.method = "POST", .path = "/", .answer = [](const Request& request, const Responder& r) {
                                    r.send(Response{.body = request.body});
                                  }}}));
  auto port = server.start(0).value_or(0);
  RawClient client(port);
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_TRUE(client.read_until("HTTP/1.1 100 Continue\r\n\r\n"));
  ASSERT_TRUE(client.send("hello"));
  EXPECT_EQ(client.read_answer().value_or(RawAnswer{}).body, "hello");
}

TEST(LoopbackServer, RefusesOnTheHeadWithoutAskingForTheBody) {
  std::atomic<int> routed{0};
  Server server(Guard{.host_names = {"127.0.0.1"},
                      .credential = [](const Request& request) { return request.header("X-Key") != nullptr; },
                      .routes = {Route{.method = "POST", .path = "/", .answer = [&](const Request&, const Responder& r) {
                                         ++routed;
                                         r.send(Response{});
                                       }}}});
  auto port = server.start(0).value_or(0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  {
    RawClient client(port);
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403) << "refused at once, not told to go on";
    EXPECT_NE(answer->head.find("Connection: close"), std::string::npos);
  }
  // A refused client that sent a large body anyway still gets its answer, not a reset.
  {
    RawClient client(port);
    ASSERT_TRUE(client.send(raw("POST /", host, std::string(2 * 1024 * 1024, 'x'))));
    EXPECT_EQ(client.read_answer().value_or(RawAnswer{}).status, 403);
  }
  // A body announced past the limit: only a client the guard admits is told it is too long.
  const std::string too_long = "Content-Length: " + std::to_string(9 * 1024 * 1024) + "\r\n\r\n";
  const std::pair<std::string, unsigned> announced[] = {
      {"POST / HTTP/1.1\r\n" + host + too_long, 403},
      {"POST / HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\nX-Key: k\r\n" + too_long, 403},
      {"POST / HTTP/1.1\r\n" + host + "Expect: 100-continue\r\n" + too_long, 403},
      {"POST / HTTP/1.1\r\n" + host + "X-Key: k\r\n" + too_long, 413},
  };
  for (const auto& [request, status] : announced) {
    SCOPED_TRACE(request);
    RawClient client(port);
    ASSERT_TRUE(client.send(request));
    EXPECT_EQ(client.read_answer().value_or(RawAnswer{}).status, status);
  }
  EXPECT_EQ(routed, 0);
}

// What a flood of connections or slow readers can hold: a bounded number of connections, of
// event streams and of unsent text per stream; a connection that never shows the credential
// gets only a short wait.
TEST(LoopbackServer, BoundsConnectionsStreamsAndAnonymousWaits) {
  auto route = [](const char* path, bool stream) {
    return Route{.method = "GET", .path = path, .answer = [stream](const Request&, const Responder& r) {
                   r.send(Response{.body = "hi", .event_stream = stream});
                 }};
  };
  // A server of its own for each part, so that connections one part leaves closing do not
  // count in the next.
  auto make_server = [&] {
    auto server = std::make_unique<Server>(
        Guard{.host_names = {"127.0.0.1"},
              .credential = [](const Request& request) { return request.header("X-Key") != nullptr; },
              .routes = {route("/", false), route("/events", true)}},
        ServerOptions{.connection_limit = 3,
                      .anonymous_limit = 4,
                      .stream_limit = 2,
                      .stream_backlog_limit = 64 * 1024,
                      .stream_catch_up = 0ms,
                      .anonymous_idle_timeout = 2s});  // longer than a busy machine takes to read a request
    EXPECT_TRUE(server->start(0));
    return server;
  };
  const std::string key = "X-Key: 1\r\n";

  // The short wait: a silent connection is closed, one that showed the key is kept.
  {
    auto server = make_server();
    auto port = server->port();
    RawClient silent(port), known(port);
    ASSERT_TRUE(known.send(get(port, "/", key)));
    ASSERT_EQ(known.read_answer().value_or(RawAnswer{}).status, 200);
    EXPECT_TRUE(silent.closed_by_server()) << "a connection that never sent a request";
    ASSERT_TRUE(known.send(get(port, "/", key)));
    EXPECT_EQ(known.read_answer().value_or(RawAnswer{}).status, 200) << "the key keeps a connection for longer";
  }

  // The budgets: silent connections past theirs close the oldest of them, and never keep out a
  // new one that shows the key; past the cap of connections that showed it, the oldest idle one
  // gives way to the newest.
  {
    auto server = make_server();
    auto port = server->port();
    std::vector<std::unique_ptr<RawClient>> known;
    for (int i = 0; i < 3; ++i) {
      known.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(known.back()->send(get(port, "/", key)));
      ASSERT_EQ(known.back()->read_answer().value_or(RawAnswer{}).status, 200);
    }
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<RawClient>(port));
    RawClient late(port);
    ASSERT_TRUE(late.send(get(port, "/", key)));
    EXPECT_EQ(late.read_answer().value_or(RawAnswer{}).status, 200) << "a flood of silent connections kept it out";
    EXPECT_TRUE(silent.front()->closed_by_server()) << "the oldest silent connection makes room";
    EXPECT_TRUE(known.front()->closed_by_server()) << "the oldest idle one of the known gives way";
    ASSERT_TRUE(known.back()->send(get(port, "/", key)));
    EXPECT_EQ(known.back()->read_answer().value_or(RawAnswer{}).status, 200) << "the others stay";
  }

  // The stream cap: a third stream closes the oldest; a reader that takes nothing is dropped once
  // its unsent text passes the limit, while one that keeps up gets everything.
  auto server = make_server();
  auto port = server->port();
  RawClient first(port), second(port), third(port);
  for (auto* client : {&first, &second, &third}) {
    ASSERT_TRUE(client->send(get(port, "/events", key)));
    ASSERT_TRUE(client->read_until("\r\n\r\n"));
  }
  EXPECT_TRUE(first.closed_by_server()) << "the oldest stream gives way";
  // `third` reads nothing: its socket buffers fill, then its backlog. `second` takes each event
  // before the next is sent.
  const std::string chunk = "data: " + std::string(16 * 1024, 'x') + "\n\n";
  bool kept_up = true;
  for (int i = 0; i < 1500 && kept_up; ++i) {
    server->broadcast(chunk);
    kept_up = second.read_until("\n\n").has_value();
  }
  EXPECT_TRUE(kept_up) << "a reader that keeps up gets everything";
  EXPECT_TRUE(third.closed_by_server()) << "a reader that fell behind is dropped";
}

// One burst of announcements far past the backlog limit, sent faster than any write gets its
// turn (as an add of thousands of downloads makes them): a reader that keeps up gets every one.
// Past the ceiling a stream is dropped however recently its reader took something.
TEST(LoopbackServer, AReaderThatKeepsUpGetsAWholeBurstPastTheBacklogLimit) {
  Server server(open_guard({events_route()}), ServerOptions{.stream_backlog_limit = 64 * 1024, .stream_backlog_ceiling = 16 << 20});
  ASSERT_TRUE(server.start(0));
  const auto port = server.port();
  RawClient reader(port), stalled(port);
  for (auto* client : {&reader, &stalled}) {
    ASSERT_TRUE(client->send(get(port, "/events", "")));
    ASSERT_TRUE(client->read_until("\r\n\r\n"));
  }
  const std::string chunk = "data: " + std::string(16 * 1024, 'x') + "\n\n";
  constexpr int kBurst = 256;  // 4 MiB
  std::atomic<int> read{0};
  std::thread taking([&] {
    while (read < kBurst && reader.read_until("\n\n")) ++read;
  });
  for (int i = 0; i < kBurst; ++i) server.broadcast(chunk);
  taking.join();
  EXPECT_EQ(read, kBurst) << "a reader that keeps up gets the whole burst";

  // 24 MiB more, past what the stalled reader's socket buffers take and then past the ceiling.
  for (int i = 0; i < 1536; ++i) server.broadcast(chunk);
  EXPECT_TRUE(stalled.closed_by_server()) << "a reader that takes nothing is dropped at the ceiling";
}

// A reader that takes nothing while more than the backlog limit waits for it is dropped once its
// time to catch up has passed, though nothing more is sent: the server holds its text no longer.
TEST(LoopbackServer, AReaderThatTakesNothingIsDroppedOnceBehindWithNothingMoreSent) {
  Server server(open_guard({events_route()}), ServerOptions{.stream_backlog_limit = 64 * 1024, .stream_catch_up = 200ms});
  ASSERT_TRUE(server.start(0));
  const auto port = server.port();
  RawClient stalled(port);
  ASSERT_TRUE(stalled.send(get(port, "/events", "")));
  ASSERT_TRUE(stalled.read_until("\r\n\r\n"));
  // The server's end of the stream, beside its listener.
  const auto holds_stream = [&] {
    std::set<std::string> targets;
    for (const auto& socket : testing::tcp_sockets())
      if (socket.own_port == port && !socket.listening) targets.insert(socket.target);
    return !testing::descriptors_of(::getpid(), targets).empty();
  };
  ASSERT_TRUE(holds_stream());
  // 32 MiB in one announcement: past what the connection's socket buffers take, and past the limit.
  server.broadcast("data: " + std::string(32 << 20, 'x') + "\n\n");
  // Long before the 30 s that a reader not behind may take nothing.
  EXPECT_TRUE(eventually([&] { return !holds_stream(); }, 20s)) << "the stalled stream is still held";
  EXPECT_TRUE(stalled.closed_by_server());
}

// A reader far behind that takes a little every second, as a busy page does, is never dropped for
// it. Its progress shows neither as room in the socket (that comes once a third of some megabytes
// has drained, minutes at this pace) nor as bytes that left the socket alone (they move in steps of
// the reader's window, seconds apart at this pace). Once it speeds up it gets all of the burst,
// and what comes after.
TEST(LoopbackServer, AReaderFarBehindThatTakesALittleEverySecondGetsEverything) {
  Server server(open_guard({events_route()}), ServerOptions{.stream_backlog_limit = 64 * 1024, .stream_catch_up = 3s});
  ASSERT_TRUE(server.start(0));
  const auto port = server.port();
  RawClient reader(port);
  ASSERT_TRUE(reader.send(get(port, "/events", "")));
  ASSERT_TRUE(reader.read_until("\r\n\r\n"));
  // 8 MiB at once: past what the connection's socket buffers take, and far past the limit.
  constexpr std::uint64_t kPiece = 16 * 1024;
  const std::string chunk = "data: " + std::string(kPiece - 8, 'x') + "\n\n";
  constexpr std::uint64_t kBurst = 512;
  for (std::uint64_t i = 0; i < kBurst; ++i) server.broadcast(chunk);

  // 16 KiB a second, for more than three times the time a reader is given to take something.
  const auto ignore = [](std::string_view) {};
  std::uint64_t got = 0;
  auto next = std::chrono::steady_clock::now();
  for (const auto slow_until = next + 10s; std::chrono::steady_clock::now() < slow_until;) {
    const auto taken = reader.read_body(kPiece, ignore);
    got += taken;
    if (taken < kPiece) break;  // the stream ended
    std::this_thread::sleep_until(next += 1s);
  }
  got += reader.read_body(kBurst * kPiece - got, ignore);
  EXPECT_EQ(got, kBurst * kPiece) << "the stream ended before its reader had it all";
  server.broadcast("data: after\n\n");
  EXPECT_TRUE(reader.read_until("data: after\n\n")) << "what comes after the burst";
}

TEST(LoopbackServer, NeverSharesItsPort) {
  Server first(open_guard({}));
  auto port = first.start(0);
  ASSERT_TRUE(port);
  Server second(open_guard({}));
  auto taken = second.start(*port);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("cannot listen on 127.0.0.1:" + std::to_string(*port)), std::string::npos);
  EXPECT_EQ(first.port(), *port);
}

// Whatever the server holds passes to no program started meanwhile: its listener, each
// connection it accepted (waiting for its next request, or an event stream) and a file whose
// answer is on its way are all close-on-exec.
TEST(LoopbackServer, HoldsEverythingCloseOnExec) {
  testing::TempDir dir;
  const auto file = dir / "large.bin";
  {
    // Sparse: far more than the connection's buffers take while its client reads nothing.
    std::ofstream(file, std::ios::binary).close();
    std::filesystem::resize_file(file, 256u << 20);
  }
  Server server(open_guard({Route{.method = "GET", .path = "/file", .answer = [&](const Request&, const Responder& r) {
                                    r.send(file_response(file, ""));
                                  }},
                            Route{.method = "GET", .path = "/", .answer = [](const Request&, const Responder& r) {
                                    r.send(Response{.body = "hi"});
                                  }},
                            Route{.method = "GET", .path = "/events", .answer = [](const Request&, const Responder& r) {
                                    r.send(Response{.event_stream = true});
                                  }}}));
  auto port = server.start(0).value_or(0);
  ASSERT_NE(port, 0);
  RawClient idle(port), stream(port), download(port);
  ASSERT_TRUE(idle.send(get(port, "/")));
  ASSERT_EQ(idle.read_answer().value_or(RawAnswer{}).body, "hi");
  ASSERT_TRUE(stream.send(get(port, "/events")));
  ASSERT_TRUE(stream.read_until("\r\n\r\n"));
  ASSERT_TRUE(download.send(get(port, "/file")));
  ASSERT_TRUE(download.read_until("\r\n\r\n")) << "the file's answer began";

  // The server's own ends: the listener and three connections; and the file it reads.
  std::vector<testing::Descriptor> held;
  const auto holds_them = [&] {
    std::set<std::string> targets{file.string()};
    for (const auto& socket : testing::tcp_sockets())
      if (socket.own_port == port) targets.insert(socket.target);
    held = testing::descriptors_of(::getpid(), targets);
    return held.size() == 5;
  };
  ASSERT_TRUE(eventually(holds_them)) << held.size() << " descriptors of the server's";
  for (const auto& d : held) EXPECT_TRUE(d.close_on_exec) << d.target;
}

TEST(LoopbackServer, ADroppedResponderAnswers500AndAThrowingRouteToo) {
  Server server(open_guard({Route{.method = "GET", .path = "/drop", .answer = [](const Request&, const Responder&) {}},
                            Route{.method = "GET", .path = "/throw", .answer = [](const Request&, const Responder&) {
                                    throw std::runtime_error("broken");
                                  }}}));
  auto port = server.start(0).value_or(0);
  EXPECT_EQ(round_trip(port, get(port, "/drop")).status, 500);
  auto thrown = round_trip(port, get(port, "/throw"));
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "broken");
}

TEST(LoopbackQuery, FirstValueOfAKeyDecoded) {
  struct Case {
    const char* query;
    const char* key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"path=%2Ftmp%2Fa+b.mp4&token=x", "path", "/tmp/a b.mp4"},
      {"token=1&token=2", "token", "1"},
      {"a&token", "token", ""},
      {"tok%65n=x", "token", "x"},
      {"path=%zz%2", "path", "%zz%2"},
      {"", "token", std::nullopt},
      {"tokens=1", "token", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(query_value(c.query, c.key), c.value) << c.query;
}

}  // namespace
}  // namespace kivo::loopback
