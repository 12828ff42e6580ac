// The tests' reader of a program's event stream (support/event_stream.h): a test acts as soon as
// the reader is built, and counts on hearing what the program announces from then on.
#include "support/event_stream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "loopback/server.h"

namespace kivo::testing {
namespace {

using namespace std::chrono_literals;

// A server that takes its time to take the stream in, as a program on a busy machine does: the
// kernel has accepted the connection long before the program answers the request. An event sent
// in between reaches no stream; one sent once the reader is built must reach it.
TEST(EventStreamReader, HearsWhatIsSentOnceItIsBuiltWhenTheStreamIsTakenInLate) {
  std::mutex mutex;
  std::condition_variable asked;
  std::optional<loopback::Responder> stream;
  loopback::Server server(loopback::Guard{
      .host_names = {"127.0.0.1"},
      .credential = [](const loopback::Request&) { return true; },
      .routes = {{.method = "GET",
                  .path = "/events",
                  .answer = [&](const loopback::Request&, const loopback::Responder& responder) {
                    std::lock_guard lock(mutex);
                    stream = responder;
                    asked.notify_all();
                  }}},
  });
  const auto port = server.start(0);
  ASSERT_TRUE(port) << port.error();
  std::thread late([&] {
    std::unique_lock lock(mutex);
    asked.wait(lock, [&] { return stream.has_value(); });
    lock.unlock();
    std::this_thread::sleep_for(300ms);  // the program is busy elsewhere meanwhile
    stream->send(loopback::Response{.event_stream = true});
  });

  EventStream events("http://127.0.0.1:" + std::to_string(*port), "token");
  server.broadcast("event: job\ndata: {\"id\":\"a\"}\n\n");
  EXPECT_TRUE(events.wait_for_events([](const auto& seen) { return !seen.empty(); }, 30s)) << "the event was lost";
  late.join();
}

}  // namespace
}  // namespace kivo::testing
