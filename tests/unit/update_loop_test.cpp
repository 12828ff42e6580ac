// The automatic update loop on its ticker and a clock of the test's own: when it checks, what it
// announces and when it installs, without waiting for any of it.
#include "app/update_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "support/stored_package.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo::app {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// Time that moves on at once, a second at a time, whenever the loop waits: a wait ends at its
// due time, at a stop, or when its wake-up comes. `on_second` lets the test act at a given second
// of the run (show the window, stop the loop); it runs without the waiter's lock, as any other
// thread would.
class JumpingClock final : public clock::TickClock {
 public:
  time_point now() const override { return start_ + seconds(elapsed.load()); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any&, std::stop_token stop,
                  time_point due, const std::function<bool()>& ready) override {
    while (!stop.stop_requested() && !ready() && now() < due) {
      lock.unlock();
      const auto second = ++elapsed;
      if (on_second) on_second(second);
      lock.lock();
    }
  }

  std::atomic<std::int64_t> elapsed{0};
  std::function<void(std::int64_t)> on_second;

 private:
  const time_point start_ = time_point{} + std::chrono::hours(1000);
};

struct Run {
  std::vector<std::int64_t> checks;  // the second of each check
  std::vector<std::string> events;   // "<second> <payload>"
  std::vector<std::int64_t> installs;
};

struct Scenario {
  const char* name;
  std::int64_t run_for;                    // seconds
  bool offer = false;                      // the feed offers 1.2.0
  std::int64_t active_until = 0;           // downloads are active until this second
  std::vector<std::int64_t> shows;         // the window is shown at these seconds
  std::string check_error;                 // the check fails with this text
  std::string download_error;
  std::string install_error = "no restart in a test";
};

// The loop on its ticker, as the program runs it, until `run_for` or the first install.
Run run(const Scenario& s) {
  Run out;
  auto clock = std::make_shared<JumpingClock>();
  std::atomic<bool> shown{false};
  auto wakeup = std::make_shared<clock::Wakeup>();
  std::stop_source stop;
  std::deque<std::int64_t> shows(s.shows.begin(), s.shows.end());
  clock->on_second = [&](std::int64_t now) {
    while (!shows.empty() && shows.front() == now) {
      shown.store(true);
      wakeup->wake();
      shows.pop_front();
    }
    if (now >= s.run_for) stop.request_stop();
  };
  const auto second = [&] { return clock->elapsed.load(); };
  UpdateSteps steps;
  steps.check = [&]() -> std::expected<std::optional<tools::UpdateOffer>, std::string> {
    out.checks.push_back(second());
    if (!s.check_error.empty()) return std::unexpected(s.check_error);
    if (!s.offer) return std::optional<tools::UpdateOffer>();
    return tools::UpdateOffer{"1.2.0", "notes", "https://kivo.net/p.zip", "sig"};
  };
  kivo::testing::TempDir packages;
  steps.download = [&](const tools::UpdateOffer&) -> std::expected<tools::UpdatePackage, std::string> {
    if (!s.download_error.empty()) return std::unexpected(s.download_error);
    return kivo::testing::stored_package(packages.path(), "package");
  };
  steps.downloads_active = [&] { return second() < s.active_until; };
  steps.install = [&](tools::UpdatePackage package) {
    EXPECT_EQ(kivo::testing::package_bytes(package), "package");
    out.installs.push_back(second());
    stop.request_stop();
    return s.install_error;
  };
  steps.emit = [&](const json::Value& payload) { out.events.push_back(std::to_string(second()) + " " + payload.dump()); };
  auto loop = std::make_shared<UpdateLoop>(steps, clock, shown, stop.get_token());
  {
    clock::Ticker ticker(kUpdateTiming, [loop] { loop->pass(); }, stop.get_token(), clock, wakeup);
    EXPECT_TRUE(kivo::testing::eventually([&] { return stop.stop_requested(); })) << s.name;
  }
  return out;
}

TEST(UpdateLoopTest, ChecksFiveSecondsAfterStartThenEveryHalfHour) {
  auto r = run({.name = "never shown", .run_for = 4000});
  ASSERT_EQ(r.checks.size(), 3u);
  EXPECT_EQ(r.checks[0], 5);
  for (std::size_t i = 1; i < r.checks.size(); ++i) {
    EXPECT_GE(r.checks[i] - r.checks[i - 1], 1800);
    EXPECT_LE(r.checks[i] - r.checks[i - 1], 1830);
  }
  EXPECT_TRUE(r.events.empty());
}

TEST(UpdateLoopTest, AShownWindowChecksAtOnceOnlyTwoMinutesAfterTheLastCheck) {
  // Shown 60 s after the first check: a pass at once, no check; shown at 205 s: a check at once.
  auto r = run({.name = "shows", .run_for = 400, .shows = {65, 210}});
  EXPECT_EQ(r.checks, (std::vector<std::int64_t>{5, 210}));

  auto at_start = run({.name = "shown at start", .run_for = 100, .shows = {1}});
  EXPECT_EQ(at_start.checks, (std::vector<std::int64_t>{5})) << "the first check still waits 5 s";
}

TEST(UpdateLoopTest, AnOfferIsDownloadedAtOnceAndInstalledWhenNoDownloadIsActive) {
  auto idle = run({.name = "idle", .run_for = 100, .offer = true});
  EXPECT_EQ(idle.events, (std::vector<std::string>{R"(5 {"phase":"download","version":"1.2.0"})",
                                                   R"(5 {"phase":"install","version":"1.2.0"})",
                                                   R"(7 {"error":"no restart in a test","phase":"error"})"}));
  EXPECT_EQ(idle.installs, (std::vector<std::int64_t>{7}));

  auto busy = run({.name = "busy for 50 s", .run_for = 200, .offer = true, .active_until = 55});
  EXPECT_EQ(busy.events, (std::vector<std::string>{R"(5 {"phase":"download","version":"1.2.0"})",
                                                   R"(5 {"phase":"waiting","version":"1.2.0"})",
                                                   R"(25 {"phase":"waiting","version":"1.2.0"})",
                                                   R"(45 {"phase":"waiting","version":"1.2.0"})",
                                                   R"(65 {"phase":"install","version":"1.2.0"})",
                                                   R"(67 {"error":"no restart in a test","phase":"error"})"}));

  auto forever = run({.name = "busy for ever", .run_for = 10000, .offer = true, .active_until = 1 << 30});
  EXPECT_EQ(forever.installs, (std::vector<std::int64_t>{7205 + 2}));

  auto quit = run({.name = "quit while waiting", .run_for = 50, .offer = true, .active_until = 1 << 30});
  EXPECT_TRUE(quit.installs.empty()) << "nothing is installed once the program quits";
  EXPECT_EQ(quit.events.back(), R"(45 {"phase":"waiting","version":"1.2.0"})");
}

TEST(UpdateLoopTest, FailuresAreReportedAsErrorsAndTriedAgainAtTheNextDueCheck) {
  auto feed = run({.name = "feed down", .run_for = 2000, .check_error = "Could not reach the feed"});
  EXPECT_EQ(feed.events.size(), 2u);
  EXPECT_EQ(feed.events[0], R"(5 {"error":"Could not reach the feed","phase":"error"})");
  EXPECT_EQ(feed.checks.size(), 2u);

  auto bad = run({.name = "bad signature", .run_for = 100, .offer = true, .download_error = "The signature does not match"});
  EXPECT_EQ(bad.events, (std::vector<std::string>{R"(5 {"phase":"download","version":"1.2.0"})",
                                                  R"(5 {"error":"The signature does not match","phase":"error"})"}));
  EXPECT_TRUE(bad.installs.empty());
}

}  // namespace
}  // namespace kivo::app
