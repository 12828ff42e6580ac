// The periodic-task type every loop of the program runs on, driven by a clock the test moves.
#include "clock/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "support/manual_clock.h"
#include "support/waiting.h"

namespace kivo::clock {
namespace {

using namespace std::chrono_literals;
using kivo::testing::eventually;
using kivo::testing::ManualClock;

class TickerTest : public ::testing::Test {
 protected:
  // Starts the ticker and waits until it waits for a round.
  void start(TickerTiming timing, std::function<void()> task = {}, std::shared_ptr<Wakeup> wakeup = nullptr) {
    if (!task) task = [this] { ++rounds; };
    ticker = std::make_unique<Ticker>(timing, std::move(task), stop.get_token(), clock, std::move(wakeup));
    ASSERT_TRUE(settled());
  }
  // True once `n` rounds (all, when none given) have run and the ticker waits for the next.
  bool settled(std::optional<int> n = std::nullopt) {
    return eventually([&] { return (!n || rounds == *n) && clock->waiting() == 1; });
  }
  // Moves the clock and waits until the ticker has looked at the new time.
  void advance(std::chrono::milliseconds by) {
    clock->advance(by);
    ASSERT_TRUE(settled());
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::stop_source stop;
  std::atomic<int> rounds{0};
  std::unique_ptr<Ticker> ticker;
};

TEST_F(TickerTest, RunsEachIntervalAfterTheLastRoundEnded) {
  start({.interval = 15s});
  advance(14s);
  EXPECT_EQ(rounds, 0) << "not before its time";
  advance(1s);
  EXPECT_EQ(rounds, 1);
  advance(14'999ms);
  EXPECT_EQ(rounds, 1);
  advance(1ms);
  EXPECT_EQ(rounds, 2);
  advance(45s);
  EXPECT_EQ(rounds, 3) << "missed rounds are not made up";
}

TEST_F(TickerTest, TheFirstRoundMayComeSooner) {
  start({.interval = 1h, .first = 0ms});
  EXPECT_EQ(rounds, 1) << "at once";
  advance(59min);
  EXPECT_EQ(rounds, 1);
  advance(1min);
  EXPECT_EQ(rounds, 2);
}

TEST_F(TickerTest, AWakeUpRunsARoundAtOnceAndTheIntervalStartsAgain) {
  auto wakeup = std::make_shared<Wakeup>();
  start({.interval = 10s}, {}, wakeup);
  advance(6s);
  wakeup->wake();
  ASSERT_TRUE(settled(1));
  advance(4s);
  EXPECT_EQ(rounds, 1) << "the interval counts from the woken round";
  advance(6s);
  EXPECT_EQ(rounds, 2);
}

TEST_F(TickerTest, AWakeUpWhileBusyRunsOneMoreRoundAfterIt) {
  std::atomic<bool> release{false};
  ticker = std::make_unique<Ticker>(TickerTiming{.interval = 1h, .first = 0ms}, [&] {
    ++rounds;
    while (rounds == 1 && !release) std::this_thread::yield();
  }, stop.get_token(), clock);
  ASSERT_TRUE(eventually([&] { return rounds == 1; }));
  ticker->wake();
  ticker->wake();  // one pending wake-up, however many calls
  release = true;
  ASSERT_TRUE(settled(2));
  advance(59min);
  EXPECT_EQ(rounds, 2);
}

TEST_F(TickerTest, StopsWithItsTokenAndAFailedRoundIsNotTheEnd) {
  start({.interval = 1s}, [&] {
    if (++rounds == 1) throw std::runtime_error("a bad round");
  });
  advance(1s);
  advance(1s);
  EXPECT_EQ(rounds, 2);
  stop.request_stop();
  clock->advance(10s);
  ticker->wake();
  ticker.reset();  // returns: the thread has ended
  EXPECT_EQ(rounds, 2);
}

TEST(TickerStopTest, AStoppedTokenRunsNothing) {
  std::stop_source stop;
  stop.request_stop();
  std::atomic<int> rounds{0};
  {
    Ticker ticker({.interval = 0ms, .first = 0ms}, [&] { ++rounds; }, stop.get_token());
  }
  EXPECT_EQ(rounds, 0);
}

}  // namespace
}  // namespace kivo::clock
