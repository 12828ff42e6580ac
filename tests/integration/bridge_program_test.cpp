// The bridge of the running program (web shell), reached by tests/fakes/extension_client.py
// playing the extension: the checks and replies, the limits, the port fall-back, the hand-over
// with its cookie text, the extension's report, and connections of another user.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "support/env.h"
#include "support/event_stream.h"
#include "support/file_server.h"
#include "support/held_port.h"
#include "support/probe_engine.h"
#include "support/program.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo {
namespace {

using json::Value;
using testing::HeldPort;
using testing::Program;
using testing::TempDir;

// Runs the client on a list of requests; one answer object per request.
std::vector<Value> client(const Value& requests) {
  // Writes the requests to a temporary file and feeds it as the Python client's standard input
  // through /bin/sh.
  TempDir dir;
  testing::write_file(dir / "requests.json", requests.dump());
  platform::os::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", testing::python_program() + " " + std::string(KIVO_TEST_DIR) + "/fakes/extension_client.py < " +
                        (dir / "requests.json").string()};
  cmd.stdout_to = platform::os::Output::pipe;
  auto child = platform::os::spawn(cmd);
  if (!child) throw std::runtime_error(child.error());
  // Reads all of stdout before wait(), so the child never blocks on a full pipe.
  const std::string out = platform::os::read_all(child->take_stdout());
  (void)child->wait();
  std::vector<Value> answers;
  // One JSON answer per output line; a last line without a newline is taken too, since find gives
  // npos and substr takes the rest.
  for (std::size_t at = 0; at < out.size();) {
    auto lf = out.find('\n', at);
    answers.push_back(Value::parse(out.substr(at, lf - at)));
    at = lf == std::string::npos ? out.size() : lf + 1;
  }
  return answers;
}

// Keys of extra (body, size, chunked, uid) are merged in and replace any of the same name.
Value request(std::uint16_t port, std::string method, std::string target, Value headers, Value extra = Value::object()) {
  Value r = {{"port", port}, {"method", method}, {"target", target}, {"headers", headers}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// The headers a well-formed extension request carries: Host with the port, and X-Kivo-Client.
Value extension_headers(std::uint16_t port, std::string host = "127.0.0.1") {
  return Value::array({Value::array({"Host", host + ":" + std::to_string(port)}), Value::array({"X-Kivo-Client", "test"})});
}

// VmHWM in /proc/PID/status is the peak resident size in kB; -1 when the line is absent.
long peak_memory_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

class BridgeProgramTest : public ::testing::Test {
 protected:
  // Three ports for the bridge: found free now, handed to the program through the environment.
  void use_ports(const std::vector<std::uint16_t>& ports) {
    // Joins with commas, e.g. ports 5000, 5001, 5002 give "5000,5001,5002".
    std::string list;
    for (auto p : ports) list += (list.empty() ? "" : ",") + std::to_string(p);
    env.set("KIVO_BRIDGE_PORTS", list);
  }
  Value state(Program& program) { return program.invoke("get_state")["value"]; }

  testing::ScopedEnv env;
  TempDir home;
};

TEST_F(BridgeProgramTest, ChecksRepliesAndLimits) {
  // Holding all three ports and freeing only a makes a the one the program can bind.
  HeldPort a, b, c;
  const auto port = a.port();
  use_ports({a.port(), b.port(), c.port()});
  a.release();
  Program program(home.path());
  ASSERT_EQ(state(program)["bridgePort"], port);

  const std::string ping = R"({"app":"kivo-video-downloader","ok":true,"version":"1.0.18"})";
  const std::string refused = R"({"ok":false})";
  // Builds a header list from pairs as given, so a case can use any letter case or an empty value.
  auto with = [&](std::vector<std::pair<std::string, std::string>> headers) {
    Value list = Value::array();
    for (auto& [k, v] : headers) list.push_back(Value::array({k, v}));
    return list;
  };
  const std::string host = "127.0.0.1:" + std::to_string(port);
  struct Case {
    Value request;
    int status;
    std::string body;
  };
  // The cases show the rules: lower-case header names and an empty X-Kivo-Client pass, as does a
  // chrome-extension Origin; OPTIONS, a Host without port or upper-case, a missing X-Kivo-Client,
  // and a web or "null" Origin give 403; an unknown path or method gives 404; deep nesting and a
  // non-web link give 400.
  const std::vector<Case> cases = {
      {request(port, "GET", "/ping", extension_headers(port)), 200, ping},
      {request(port, "GET", "/ping?from=test", extension_headers(port, "localhost")), 200, ping},
      {request(port, "GET", "/ping", with({{"host", host}, {"x-kivo-client", ""}, {"origin", "chrome-extension://x"}})), 200, ping},
      {request(port, "OPTIONS", "/ping", with({{"Host", host}, {"X-Kivo-Client", "t"}, {"Origin", "chrome-extension://x"}})), 403, refused},
      {request(port, "GET", "/ping", with({{"Host", "127.0.0.1"}, {"X-Kivo-Client", "t"}})), 403, refused},
      {request(port, "GET", "/ping", with({{"Host", "LOCALHOST:" + std::to_string(port)}, {"X-Kivo-Client", "t"}})), 403, refused},
      {request(port, "GET", "/ping", with({{"Host", host}})), 403, refused},
      {request(port, "GET", "/ping", with({{"Host", host}, {"X-Kivo-Client", "t"}, {"Origin", "https://evil.example"}})), 403, refused},
      {request(port, "GET", "/ping", with({{"Host", host}, {"X-Kivo-Client", "t"}, {"Origin", "null"}})), 403, refused},
      {request(port, "GET", "/ping/", extension_headers(port)), 404, refused},
      {request(port, "HEAD", "/ping", extension_headers(port)), 404, ""},
      {request(port, "GET", "/add", extension_headers(port)), 404, refused},
      {request(port, "POST", "/add", extension_headers(port), {{"body", std::string(100'000, '[') + std::string(100'000, ']')}}), 400,
       R"({"error":"bad request","ok":false})"},
      {request(port, "POST", "/add", extension_headers(port), {{"body", R"({"url":"ftp://x.example/"})"}}), 400,
       R"({"error":"not a web link","ok":false})"},
  };
  std::vector<Value> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  auto answers = client(Value(requests));
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].request.dump());
    EXPECT_EQ(answers[i]["status"], cases[i].status);
    // A HEAD answer carries no body, so only its status and headers are compared.
    if (cases[i].request["method"] != "HEAD") {
      EXPECT_EQ(answers[i]["body"], cases[i].body);
    }
    EXPECT_EQ(answers[i]["headers"].value("content-type", ""), "application/json");
    EXPECT_EQ(answers[i]["headers"].value("cache-control", ""), "no-store");
    EXPECT_EQ(answers[i]["closed"], true);  // every answer closes its connection
  }

  // Limits: a long head; bodies over 8 MiB, of which only the first 8 MiB are read (a complete
  // value there is taken, a cut one is a bad request, answered as JSON); 300 MiB sent anyway to
  // a refused request: the program's memory stays low.
  const long before = peak_memory_kib(static_cast<pid_t>(program.child().pid()));
  Value long_head = extension_headers(port);
  // A 9000-byte header makes the head too long: 431.
  long_head.push_back(Value::array({"X-Filler", std::string(9000, 'x')}));
  const std::string first_part = R"({"url":"http://127.0.0.1:1/long"})";
  // Padded with spaces to exactly 8 MiB (8 388 608 bytes), so the whole JSON value ends inside the
  // part that is read and "garbage" lies past it.
  const std::string complete_then_more = first_part + std::string(8 * 1024 * 1024 - first_part.size(), ' ') + "garbage";
  const std::string bad = R"({"error":"bad request","ok":false})";
  // Two 9 MiB bodies, one plain and one chunked, are cut at 8 MiB and answered 400; a foreign Host
  // with 300 MiB behind it is refused with 403; a last ping checks the bridge still answers.
  auto limits = client(Value::array({
      request(port, "GET", "/ping", long_head),
      request(port, "POST", "/add", extension_headers(port), {{"body", complete_then_more}}),
      request(port, "POST", "/add", extension_headers(port), {{"size", 9 * 1024 * 1024}}),
      request(port, "POST", "/add", extension_headers(port, "evil.example"), {{"size", 300 * 1024 * 1024}}),
      request(port, "POST", "/add", extension_headers(port), {{"size", 9 * 1024 * 1024}, {"chunked", true}}),
      request(port, "GET", "/ping", extension_headers(port)),
  }));
  ASSERT_EQ(limits.size(), 6u);
  EXPECT_EQ(limits[0]["status"], 431);
  EXPECT_EQ(limits[1]["body"], R"({"ok":true})") << "the first 8 MiB hold a whole request";
  for (int i : {2, 4}) {
    EXPECT_EQ(limits[i]["status"], 400) << limits[i].dump();
    EXPECT_EQ(limits[i]["body"], bad);
    EXPECT_EQ(limits[i]["headers"].value("content-type", ""), "application/json");
    EXPECT_TRUE(limits[i]["closed"]);
  }
  EXPECT_EQ(limits[3]["status"], 403) << limits[3].dump();
  EXPECT_EQ(limits[5]["body"], ping);  // and the bridge still serves
  // Only the request whose value fit in the first 8 MiB became pending.
  auto taken = program.invoke("take_pending")["value"];
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]["url"], "http://127.0.0.1:1/long");
  const long after = peak_memory_kib(static_cast<pid_t>(program.child().pid()));
  // Peak growth must stay under 64 MiB (64 × 1024 KiB), far below the 300 MiB sent.
  EXPECT_LT(after - before, 64 * 1024) << "peak memory grew from " << before << " KiB to " << after << " KiB";
}

TEST_F(BridgeProgramTest, FallsBackToTheNextPortAndRunsWithoutOne) {
  HeldPort a, b, c;
  // a and c stay held, so the program must fall back to b, the second port in the list.
  use_ports({a.port(), b.port(), c.port()});
  b.release();
  {
    Program program(home.path());
    EXPECT_EQ(state(program)["bridgePort"], b.port());
    auto answers = client(Value::array({request(b.port(), "GET", "/ping", extension_headers(b.port()))}));
    EXPECT_EQ(answers.at(0)["status"], 200);
    // Ends the first program before its ports are reused.
    program.kill_and_wait();
  }
  // a, c and a fresh d are all held: no listed port can be bound, so the program runs without a
  // bridge.
  HeldPort d;
  use_ports({a.port(), c.port(), d.port()});
  TempDir other_home;
  Program program(other_home.path());
  EXPECT_TRUE(state(program)["bridgePort"].is_null());
}

TEST_F(BridgeProgramTest, HandOverReachesThePageWithItsCookies) {
  HeldPort a, b, c;
  const auto port = a.port();
  use_ports({a.port(), b.port(), c.port()});
  a.release();
  testing::ProbeEngine engine(home / ".local/share/net.kivo.dizadidoru/bin", home.path());
  engine.answer({{"stdout", {{"title", "Clip"}, {"formats", Value::array()}}}});
  Program program(home.path());
  // Listens on the web shell's event stream with the program's token.
  testing::EventStream events(program.base(), program.token());

  Value headers = extension_headers(port);
  // The browser name is reported; the extension-seen event below gives it the id "edge".
  headers.push_back(Value::array({"X-Kivo-Browser", "Microsoft Edge"}));
  headers.push_back(Value::array({"X-Kivo-Event", "install"}));
  // A cookie with a tab in its value and a fractional expiry, and one with only domain, name and
  // value.
  const std::string body = R"({"url":"http://127.0.0.1:1/watch","pageUrl":"http://127.0.0.1:1/page","title":"Page",
    "cookies":[{"domain":"127.0.0.1","name":"sid","value":"a\tb","path":"/","secure":false,"hostOnly":true,
      "expirationDate":1900000000.5},{"domain":"example.org","name":"n","value":"v"}],
    "media":[{"url":"http://127.0.0.1:1/v.mp4","kind":"video","label":"V"}]})";
  auto answers = client(Value::array({request(port, "POST", "/add", headers, {{"body", body}})}));
  ASSERT_EQ(answers.at(0)["body"], R"({"ok":true})");

  ASSERT_TRUE(events.wait_for_events(
      [](const auto& list) {
        bool seen = false, added = false;
        for (const auto& e : list) {
          seen |= e.name == "extension-seen" && e.data == Value{{"id", "edge"}, {"name", "Microsoft Edge"}};
          added |= e.name == "external-add";
        }
        return seen && added;
      },
      testing::kStateDeadline));
  // The extension's report is stored in extensions.json under the data folder.
  EXPECT_TRUE(std::filesystem::exists(home / ".local/share/net.kivo.dizadidoru/extensions.json"));

  auto pending = program.invoke("take_pending")["value"];
  ASSERT_EQ(pending.size(), 1u);
  const auto& record = pending[0];
  EXPECT_EQ(record["url"], "http://127.0.0.1:1/watch");
  EXPECT_EQ(record["pageUrl"], "http://127.0.0.1:1/page");
  EXPECT_EQ(record["media"].size(), 1u);
  // The body had no links, so the record's links are null.
  EXPECT_TRUE(record["links"].is_null());
  ASSERT_TRUE(record["cookieRef"].is_string());

  // The stored text is what a download with that reference gets as its cookie file.
  auto analysis = program.invoke("analyze", Value{{"url", "http://127.0.0.1:1/watch"}, {"playlist", false},
                                                  {"cookieRef", record["cookieRef"]}}.dump());
  ASSERT_EQ(analysis["ok"], true) << analysis.dump();
  auto runs = engine.runs();
  ASSERT_FALSE(runs.empty());
  // Worked lines: the host-only cookie keeps its bare domain with FALSE, the tab is dropped from
  // "a\tb", 1900000000.5 becomes 1900000000; the other gains a leading dot and TRUE, path "/" and
  // expiry 0.
  EXPECT_EQ(runs.back()["cookies"]["text"], "# Netscape HTTP Cookie File\n"
                                            "127.0.0.1\tFALSE\t/\tFALSE\t1900000000\tsid\tab\n"
                                            ".example.org\tTRUE\t/\tFALSE\t0\tn\tv\n");
}

// Open file descriptors of a process.
std::size_t open_descriptors(pid_t pid) {
  // Counts the entries of /proc/PID/fd.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++count;
  return count;
}

struct Timing {
  double median_ms = 0;
  double max_ms = 0;
};

// Another account holding 200 idle connections to each of the program's loopback servers, and 200
// silent ones of the user's own on top: every request of the user is still answered, at about the
// usual speed (the figures go to the log), and the program holds no more than its budgets.
TEST_F(BridgeProgramTest, FloodsOfIdleConnectionsLeaveTheUserServed) {
  // setpriv below and the client's uid field need root to run as another account.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  HeldPort a, b, c;
  const auto port = a.port();
  use_ports({a.port(), b.port(), c.port()});
  a.release();
  Program program(home.path());
  // The web shell's port is the part of the base URL after its last colon.
  const auto shell_port = static_cast<std::uint16_t>(std::stoi(program.base().substr(program.base().rfind(':') + 1)));
  const auto pid = static_cast<pid_t>(program.child().pid());

  // One round: a command through the web shell and a ping of the bridge, each on a new connection.
  auto measure = [&](int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto state = program.invoke("get_state");
      testing::RawClient ping(port);
      ping.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Kivo-Client: t\r\n\r\n");
      auto answer = ping.read_answer();
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      EXPECT_EQ(state["ok"], true);
      EXPECT_TRUE(answer && answer->status == 200);
    }
    std::ranges::sort(times);
    return Timing{times[times.size() / 2], times.back()};
  };
  const Timing quiet = measure(20);
  const auto descriptors_before = open_descriptors(pid);

  TempDir work;
  platform::os::Command flood;
  flood.program = "/usr/bin/setpriv";
  // Runs the flood script as uid and gid 65534 with no groups, with 200 connections to the web
  // shell's port and 200 to the bridge's.
  flood.args = {"--reuid=65534", "--regid=65534", "--clear-groups", testing::python_program(),
                std::string(KIVO_TEST_DIR) + "/fakes/connection_flood.py", (work / "ready").string(), "60",
                std::to_string(shell_port), "200", std::to_string(port), "200"};
  flood.stdout_to = platform::os::Output::pipe;
  ::chmod(work.path().c_str(), 0777);
  auto stranger = platform::os::spawn(flood);
  ASSERT_TRUE(stranger) << stranger.error();
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(work / "ready"); }));
  std::vector<std::unique_ptr<testing::RawClient>> silent;
  // Another 200 silent connections of the user's own to each server, 400 in all.
  for (int i = 0; i < 200; ++i) {
    silent.push_back(std::make_unique<testing::RawClient>(shell_port));
    silent.push_back(std::make_unique<testing::RawClient>(port));
  }
  const Timing flooded = measure(20);
  const auto descriptors_during = open_descriptors(pid);
  // Reading to the end waits for the flood script to finish and print its summary.
  const auto summary = Value::parse(platform::os::read_all(stranger->take_stdout()));
  (void)stranger->wait();

  std::printf("answer time (web shell command + bridge ping): quiet median %.2f ms, max %.2f ms; "
              "under 400 connections of another account and 400 silent ones: median %.2f ms, max %.2f ms\n",
              quiet.median_ms, quiet.max_ms, flooded.median_ms, flooded.max_ms);
  std::printf("program descriptors: %zu before, %zu under the flood\n", descriptors_before, descriptors_during);
  EXPECT_EQ(summary["opened"], 400) << summary.dump();
  EXPECT_EQ(summary["closed"], 400) << "every connection of the other account is closed at once";
  // Two servers, each with at most 32 silent connections and a few closing.
  EXPECT_LT(descriptors_during, descriptors_before + 2 * 40) << "silent connections stay within their budget";
}

TEST_F(BridgeProgramTest, AnotherUsersConnectionIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  HeldPort a, b, c;
  const auto port = a.port();
  use_ports({a.port(), b.port(), c.port()});
  a.release();
  Program program(home.path());
  // The uid field makes the client connect as uid 65534; the last request comes from the user, to
  // show the bridge still serves.
  auto answers = client(Value::array({
      request(port, "GET", "/ping", extension_headers(port), {{"uid", 65534}}),
      request(port, "POST", "/add", extension_headers(port), {{"uid", 65534}, {"body", R"({"url":"https://a.example/"})"}}),
      request(port, "GET", "/ping", extension_headers(port)),
  }));
  ASSERT_EQ(answers.size(), 3u);
  // Another account's connection is closed before anything is read from it: no answer at all.
  EXPECT_TRUE(answers[0]["status"].is_null()) << answers[0].dump();
  EXPECT_TRUE(answers[1]["status"].is_null()) << answers[1].dump();
  EXPECT_EQ(answers[2]["status"], 200);
  // The other account's /add left nothing pending.
  EXPECT_TRUE(program.invoke("take_pending")["value"].empty());
}

}  // namespace
}  // namespace kivo
