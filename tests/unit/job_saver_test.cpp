// The saver that writes the job list off the threads that change it, driven by a clock the test
// moves.
#include "queue/job_saver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/manual_clock.h"
#include "support/waiting.h"

namespace kivo::queue {
namespace {

using namespace std::chrono_literals;
using kivo::testing::eventually;
using kivo::testing::ManualClock;

class JobSaverTest : public ::testing::Test {
 protected:
  // A change: the state moves on and the saver learns of it.
  void change() {
    ++state;
    saver->mark_changed();
  }
  // What each write found.
  std::vector<int> writes() {
    std::lock_guard lock(mutex);
    return written;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::atomic<int> state{0};
  std::mutex mutex;
  std::vector<int> written;
  std::unique_ptr<JobSaver> saver = std::make_unique<JobSaver>(
      [this] {
        std::lock_guard lock(mutex);
        written.push_back(state.load());
      },
      1000ms, clock);
};

TEST_F(JobSaverTest, ABurstOfChangesCostsTwoWritesAndTheLastHoldsTheNewest) {
  change();
  ASSERT_TRUE(eventually([&] { return writes().size() == 1; })) << "the first change after a quiet spell at once";
  for (int i = 0; i < 500; ++i) change();
  // The saver waits for the spacing to pass since the first write.
  ASSERT_TRUE(eventually([&] { return clock->waiting() == 1; }));
  EXPECT_EQ(writes().size(), 1u);
  clock->advance(999ms);
  ASSERT_TRUE(eventually([&] { return clock->waiting() == 1; }));
  EXPECT_EQ(writes().size(), 1u);
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return writes().size() == 2; }));
  EXPECT_EQ(writes().back(), 501);
  saver->flush();
  EXPECT_EQ(writes().size(), 2u) << "nothing was pending";
}

TEST_F(JobSaverTest, FlushWritesAPendingChangeWithoutWaitingForTheSpacing) {
  saver->flush();
  EXPECT_TRUE(writes().empty()) << "no change, no write";
  change();
  ASSERT_TRUE(eventually([&] { return writes().size() == 1; }));
  change();
  change();
  saver->flush();
  EXPECT_EQ(writes(), (std::vector<int>{1, 3}));
}

TEST_F(JobSaverTest, TheEndWritesAPendingChange) {
  change();
  ASSERT_TRUE(eventually([&] { return writes().size() == 1; }));
  change();
  saver.reset();
  EXPECT_EQ(writes(), (std::vector<int>{1, 2}));
}

TEST_F(JobSaverTest, AWriteThatThrowsLosesNoLaterChange) {
  std::atomic<bool> fail{true};
  auto failing = std::make_unique<JobSaver>(
      [&] {
        if (fail.exchange(false)) throw std::runtime_error("disk full");
        std::lock_guard lock(mutex);
        written.push_back(state.load());
      },
      1000ms, clock);
  failing->mark_changed();
  failing->flush();  // the write failed
  ++state;
  failing->mark_changed();
  failing->flush();
  EXPECT_EQ(writes(), std::vector<int>{1});
}

// With a beat, the saver's thread runs its check on a fixed beat of its own: also while a write
// waits for its spacing (a journal emptied under the program right after two changes is begun
// anew within the beat, not only after the next write), and a write does not put it off.
TEST_F(JobSaverTest, TheBeatKeepsItsOwnTimeWhatTheWritesDo) {
  std::atomic<int> checks{0};
  saver.reset();
  saver = std::make_unique<JobSaver>(
      [this] {
        std::lock_guard lock(mutex);
        written.push_back(state.load());
      },
      1000ms, clock, SaverBeat{500ms, [&] { ++checks; }});
  ASSERT_TRUE(eventually([&] { return clock->waiting() == 1; }));
  clock->advance(499ms);
  ASSERT_TRUE(eventually([&] { return clock->waiting() == 1; }));
  EXPECT_EQ(checks, 0);
  clock->advance(1ms);  // 500 ms
  ASSERT_TRUE(eventually([&] { return checks == 1 && clock->waiting() == 1; }));

  change();  // written at once
  ASSERT_TRUE(eventually([&] { return writes().size() == 1 && clock->waiting() == 1; }));
  change();
  change();  // written a spacing after the first write, at 1500 ms
  clock->advance(500ms);  // 1000 ms
  ASSERT_TRUE(eventually([&] { return checks == 2 && clock->waiting() == 1; }));
  EXPECT_EQ(writes().size(), 1u) << "the write still waits for its spacing";
  clock->advance(499ms);
  ASSERT_TRUE(eventually([&] { return clock->waiting() == 1; }));
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(writes().size(), 1u);
  clock->advance(1ms);  // 1500 ms: the write and the beat
  ASSERT_TRUE(eventually([&] { return writes().size() == 2 && checks == 3 && clock->waiting() == 1; }));
  EXPECT_EQ(writes().back(), 3);
  clock->advance(500ms);  // 2000 ms
  ASSERT_TRUE(eventually([&] { return checks == 4 && clock->waiting() == 1; }));
  EXPECT_EQ(writes().size(), 2u) << "a check writes nothing";
}

// Checks added to the beat run at the beat's own time on the saver's one thread, after the beat's
// own check and in the order added (one wake-up a beat for every file kept); one that throws stops
// neither the checks after it nor the next beat.
TEST_F(JobSaverTest, ChecksAddedToTheBeatRunAtItsTimeInTheOrderAdded) {
  std::mutex ran_mutex;
  std::vector<std::string> ran;
  auto note = [&](const char* check) {
    std::lock_guard lock(ran_mutex);
    ran.emplace_back(check);
  };
  auto ran_so_far = [&] {
    std::lock_guard lock(ran_mutex);
    return ran;
  };
  saver.reset();
  saver = std::make_unique<JobSaver>([] {}, 1000ms, clock, SaverBeat{500ms, [&] { note("own"); }});
  saver->add_beat_check([&] {
    note("first");
    throw std::runtime_error("a check that fails");
  });
  saver->add_beat_check([&] { note("second"); });
  ASSERT_TRUE(eventually([&] { return clock->waiting() == 1; }));
  clock->advance(499ms);
  ASSERT_TRUE(eventually([&] { return clock->waiting() == 1; }));
  EXPECT_TRUE(ran_so_far().empty());
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return ran_so_far().size() == 3 && clock->waiting() == 1; }));
  clock->advance(500ms);
  ASSERT_TRUE(eventually([&] { return ran_so_far().size() == 6 && clock->waiting() == 1; }));
  EXPECT_EQ(ran_so_far(), (std::vector<std::string>{"own", "first", "second", "own", "first", "second"}));
}

}  // namespace
}  // namespace kivo::queue
