// Event streams through the whole program. Readers that take nothing: however many events go out,
// the program's memory stays bounded (a stream whose unsent text stays past its cap is dropped), it
// keeps answering, and a new reader is served; the resident memory is printed for the log, not
// asserted. A reader that keeps taking text gets everything, however much one command announces at
// once and however slowly it takes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "queue/adding.h"
#include "support/event_stream.h"
#include "support/http.h"
#include "support/program.h"
#include "support/resident.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using testing::Program;
using testing::resident_kib;
using testing::RawClient;
using testing::TempDir;

std::string events_request(const Program& program, std::uint16_t port) {
  return "GET /events?token=" + program.token() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// Starts the program, opens `readers` event streams that never read, adds 5,000 jobs (each goes to
// every reader as a "job" event of about 2 KB, as its link is long: some 10 MB per reader, past the
// cap of one stream) and prints the program's resident memory; gives the port for what follows.
std::uint16_t flood(Program& program, int readers, std::vector<std::unique_ptr<RawClient>>& slow) {
  const auto port = static_cast<std::uint16_t>(std::stoi(program.base().substr(program.base().rfind(':') + 1)));
  const auto pid = program.child().pid();
  const long before = resident_kib(pid);
  for (int i = 0; i < readers; ++i) {
    slow.push_back(std::make_unique<RawClient>(port));
    EXPECT_TRUE(slow.back()->send(events_request(program, port)));
  }
  const std::string path(1800, 'p');
  long most = before;
  for (int batch = 0; batch < 50; ++batch) {
    std::string items;
    for (int i = 0; i < 100; ++i)
      items += std::string(i ? "," : "") + R"({"url":"https://127.0.0.1:9/)" + path + std::to_string(batch * 100 + i) +
               R"(","kind":"video","quality":"best","format":"mp4","startAt":32503680000000})";
    EXPECT_EQ(program.invoke("add_downloads", R"({"items":[)" + items + "]}")["ok"], true);
    most = std::max(most, resident_kib(pid));
  }
  std::printf("[ figures  ] %d readers taking nothing, 5,000 job events of ~2 KB: resident %ld KiB before, at most "
              "%ld KiB while sending\n",
              readers, before, most);
  return port;
}

TEST(EventStreamsTest, SlowReadersHoldTheProgramsMemoryBounded) {
  {
    // The same list with no reader, to tell the list's own memory from the streams'.
    TempDir home;
    Program program(home.path());
    std::vector<std::unique_ptr<RawClient>> none;
    flood(program, 0, none);
  }
  TempDir home;
  Program program(home.path());
  std::vector<std::unique_ptr<RawClient>> slow;
  const auto port = flood(program, 8, slow);

  // Still answering, and a new reader gets its stream.
  EXPECT_EQ(program.invoke("get_state")["ok"], true);
  RawClient fresh(port);
  ASSERT_TRUE(fresh.send(events_request(program, port)));
  EXPECT_TRUE(fresh.read_until("\r\n\r\n").value_or("").starts_with("HTTP/1.1 200")) << "a new reader is served";
}

// Hands a link over, as the browser does; each hand-over is announced ("external-add").
void hand_over(const Program& program) {
  ASSERT_EQ(testing::http_request("POST", program.base() + "/shell/handover", R"({"url":"https://127.0.0.1:9/after"})",
                                  {"X-Kivo-Token: " + program.token()})
                .status,
            200);
}

std::ptrdiff_t count_named(const std::vector<testing::StreamedEvent>& seen, std::string_view name) {
  return std::count_if(seen.begin(), seen.end(), [&](const auto& e) { return e.name == name; });
}

// The largest add announces each of its jobs at once (some 27 MiB of events), far more than the
// unsent text a stream may hold for a reader that has fallen behind, and the program goes on
// announcing meanwhile (here a hand-over every half second). A reader that keeps taking text gets
// every job, whether it takes them as fast as they come or a steady 1 or 2 MiB a second, which
// takes many times the 5 s a reader that takes nothing is given, and the stream stays open. So does
// a reader as slow as a busy page, 64 KiB a second: taking the whole add at that pace would take
// seven minutes, so it keeps that pace for its first half minute, far behind all the while, and
// then takes the rest as fast as it comes.
TEST(EventStreamsTest, AReaderThatKeepsTakingGetsEveryJobOfTheLargestAdd) {
  struct Case {
    const char* reader;
    curl_off_t bytes_per_second;
    std::optional<std::chrono::milliseconds> slow_for;  // how long it keeps that pace; always without
  };
  const Case cases[] = {{"as fast as they come", 0},
                        {"at 2 MiB/s", 2 << 20},
                        {"at 1 MiB/s", 1 << 20},
                        {"at 64 KiB/s for 30 s", 64 << 10, 30s}};
  const std::string path(150, 'p');  // the whole add a little under its 8 MiB
  std::string items;
  for (std::size_t i = 0; i < queue::kAddLimit; ++i)
    items += std::string(i ? "," : "") + R"({"url":"https://127.0.0.1:9/)" + path + std::to_string(i) +
             R"(","kind":"video","quality":"best","format":"mp4","startAt":32503680000000})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader);
    TempDir home;
    Program program(home.path());
    testing::EventStream events(program.base(), program.token(), c.bytes_per_second, c.slow_for);
    std::mutex mutex;
    std::condition_variable stop;
    bool stopping = false;
    std::thread announcing([&] {
      std::unique_lock lock(mutex);
      while (!stop.wait_for(lock, 500ms, [&] { return stopping; })) {
        lock.unlock();
        hand_over(program);
        lock.lock();
      }
    });
    const auto started = std::chrono::steady_clock::now();
    const auto answer = program.invoke("add_downloads", R"({"items":[)" + items + "]}");
    events.wait_for_events([&](const auto& seen) { return count_named(seen, "job") >= std::ptrdiff_t(queue::kAddLimit); },
                           2 * testing::kStateDeadline);
    std::printf("[ figures  ] a reader %s took the add's events in %.1f s\n", c.reader,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    stop.notify_all();
    announcing.join();
    ASSERT_EQ(answer["ok"], true);
    ASSERT_EQ(answer["value"].size(), queue::kAddLimit);

    std::set<std::string> announced;
    for (const auto& e : events.events())
      if (e.name == "job" && e.data.is_object()) announced.insert(e.data.value("id", ""));
    std::size_t missing = 0;
    for (const auto& id : answer["value"]) missing += announced.contains(id.get<std::string>()) ? 0 : 1;
    EXPECT_EQ(missing, 0u) << "of " << queue::kAddLimit << " added jobs unannounced when "
                           << (events.ended() ? "the program closed the stream" : "the wait ended");
    // The stream is still open: what comes next reaches it too.
    const auto before = count_named(events.events(), "external-add");
    hand_over(program);
    EXPECT_TRUE(events.wait_for_events([&](const auto& seen) { return count_named(seen, "external-add") > before; },
                                       testing::kStateDeadline));
  }
}

}  // namespace
}  // namespace kivo
