/*
 * Tests the fake shell that tests use in place of the platform. Posted callbacks wait in a queue
 * and run only when the test drains it, on the test's own thread. drain_until and wait_for_event
 * block until a condition holds or a deadline passes, so work from other threads can be awaited.
 * Canned answers and failures are set before the call they affect, and picker, link and clipboard
 * calls are recorded in order with their arguments.
 */
#include "support/recording_shell.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/waiting.h"

namespace fake = kivo::platform::fake;
using namespace std::chrono_literals;

namespace {

// The waits below return as soon as their condition holds, so this deadline only bounds a failing
// run.
auto soon() { return kivo::testing::deadline_in(); }

TEST(RecordingShell, DrainRunsPostsInOrderIncludingNestedOnes) {
  fake::RecordingShell shell;
  std::vector<int> order;
  shell.post([&] {
    order.push_back(1);
    // This is posted while the first callback runs, so it queues behind 2. drain keeps going until
    // the queue is empty, giving order 1, 2, 3 and a count of 3.
    shell.post([&] { order.push_back(3); });
  });
  shell.post([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty()) << "nothing runs before the test drains";
  EXPECT_EQ(shell.drain(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // The queue is empty now, so a second drain runs nothing and returns 0.
  EXPECT_EQ(shell.drain(), 0u);
}

TEST(RecordingShell, WaitsForWorkFromOtherThreads) {
  fake::RecordingShell shell;
  bool ran = false;
  std::thread worker([&] {
    // The delay makes the main thread really block in drain_until before the work arrives.
    std::this_thread::sleep_for(20ms);
    shell.post([&] { ran = true; });
    shell.emit("job", R"({"id":"a","phase":"done"})");
  });
  // ran is written only by a callback that drain_until runs on this thread.
  EXPECT_TRUE(shell.drain_until([&] { return ran; }, soon()));
  auto done = shell.wait_for_event(
      "job", [](const std::string& payload) { return payload.find("done") != std::string::npos; }, soon());
  // The thread is joined before the ASSERT, because an early return would leave a joinable thread
  // and end the process.
  worker.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload, R"({"id":"a","phase":"done"})");

  // Nothing emits job-removed and the predicate never holds, so both waits give false after about
  // 20 ms.
  auto quick = std::chrono::steady_clock::now() + 20ms;
  EXPECT_FALSE(shell.wait_for_event("job-removed", {}, quick));
  EXPECT_FALSE(shell.drain_until([] { return false; }, quick));
}

TEST(RecordingShell, CannedAnswersAndFailures) {
  fake::RecordingShell shell;
  std::optional<std::string> folder = "unset";
  shell.set_next_folder("/tmp/chosen");
  shell.pick_folder([&](std::optional<std::string> answer) { folder = answer; });
  // The answer comes through a posted callback, so it lands only when the test drains.
  EXPECT_EQ(folder, "unset") << "pickers answer on the main context";
  shell.drain();
  EXPECT_EQ(folder, "/tmp/chosen");
  shell.pick_folder([&](std::optional<std::string> answer) { folder = answer; });
  shell.drain();
  // The first pick used up the canned folder, so the second gets std::nullopt.
  EXPECT_EQ(folder, std::nullopt) << "a canned answer is used once";

  shell.set_failure("open_url", "no browser");
  EXPECT_EQ(shell.open_url("https://a.example/"), std::unexpected(std::string("no browser")));
  ASSERT_TRUE(shell.write_clipboard("copied"));
  EXPECT_EQ(shell.read_clipboard(), "copied");
  // set_failure itself is not recorded. A call that fails, like open_url, is still recorded with
  // its arguments.
  EXPECT_EQ(shell.calls(), (std::vector<fake::RecordingShell::Call>{{"pick_folder", {}},
                                                                     {"pick_folder", {}},
                                                                     {"open_url", {"https://a.example/"}},
                                                                     {"write_clipboard", {"copied"}},
                                                                     {"read_clipboard", {}}}));
}

}  // namespace
