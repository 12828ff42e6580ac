// Job ids: the time in milliseconds, then a 12-bit counter; never one given twice, each after the
// one before, also when the counter comes round within a millisecond or the clock stands behind
// an id in use; and never one in use or given before a start, whatever the list holds.
#include "queue/job_ids.h"

#include <gtest/gtest.h>

#include "queue/adding.h"
#include "queue/download_manager.h"
#include "queue/jobs_file.h"
#include "support/temp_dir.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kivo::queue {
namespace {

constexpr std::int64_t kNow = 0x18bcfe56800;  // 2023-11-14, in hex "18bcfe56800"

// A clock the test sets; it stands still until then.
struct SetClock {
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(kNow);
  JobIds::WallClock wall() const {
    return [now = now] { return now->load(); };
  }
};

TEST(JobIds, GoOnInTheNextMillisecondWhenTheCounterComesRound) {
  SetClock clock;
  JobIds ids(clock.wall());
  std::vector<std::string> given;
  for (int i = 0; i < 4096 * 2 + 2; ++i) given.push_back(ids.next());
  EXPECT_EQ(given[0], "18bcfe56800000");
  EXPECT_EQ(given[4095], "18bcfe56800fff");
  EXPECT_EQ(given[4096], "18bcfe56801000") << "the next millisecond, ahead of the clock";
  EXPECT_EQ(given[8192], "18bcfe56802000");
  EXPECT_EQ(given[8193], "18bcfe56802001");
  for (std::size_t i = 1; i < given.size(); ++i) ASSERT_LT(given[i - 1], given[i]) << i;

  // Once the clock is past them the ids follow it, the counter running on.
  clock.now->store(kNow + 10);
  EXPECT_EQ(ids.next(), "18bcfe5680a002");
  // A clock set back gives no id again: they go on after the newest.
  clock.now->store(kNow);
  EXPECT_EQ(ids.next(), "18bcfe5680a003");
}

TEST(JobIds, ComeAfterEveryIdInUse) {
  SetClock clock;
  struct Case {
    const char* what;
    std::vector<std::string> in_use;
    std::string next;
  };
  const Case cases[] = {
      {"none", {}, "18bcfe56800000"},
      {"older ones", {"18bcfe567ff123", "18bcfe56700fff"}, "18bcfe56800000"},
      {"one in this millisecond", {"18bcfe56800000"}, "18bcfe56801000"},
      {"one ahead, counter below", {"18bcfe56805fff", "18bcfe56805000"}, "18bcfe56806000"},
      {"a shorter time", {"fff"}, "18bcfe56800000"},
      {"not of the form", {"18BCFE56809000", "18bcfe56809-00", "x18bcfe56809000", "abc", ""}, "18bcfe56800000"},
      {"a longer time", {"18bcfe56809000000"}, "18bcfe56809001000"},
      {"the longest time of thirteen digits", {"ffffffffffffffff"}, "10000000000000000"},
      {"one given after that", {"ffffffffffffffff", "10000000000000000"}, "10000000000001000"},
      {"longer before larger", {"10000000000000000", "fffffffffffffff"}, "10000000000001000"},
      {"a time with leading zeros", {"0018bcfe56809000"}, "18bcfe5680a000"},
      // Ids name folders: one past 64 digits, which no id given here can equal, is passed by.
      {"longer than a name for a folder", {std::string(300, 'a')}, "18bcfe56800000"},
  };
  for (const auto& c : cases) {
    JobIds ids(clock.wall());
    for (const auto& id : c.in_use) ids.pass(id);
    EXPECT_EQ(ids.next(), c.next) << c.what;
  }
}

bool lower_hex(const std::string& id) {
  return id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Two starts over a list made by hand, the clock standing still: the ids of each start are new
// against the list and the ids the start before gave (which the list then holds), and each names a
// folder (lower-case hexadecimal of at most 64 digits).
TEST(JobIds, NoIdIsGivenTwiceWhateverTheListHolds) {
  const std::string top(64, 'f');
  const std::string longer = "1" + std::string(64, '0');
  const std::vector<std::vector<std::string>> lists = {
      {top},
      {top, longer},
      {std::string(61, 'f') + "ffe"},
      {top, "18bcfe56800000", "18bcfe56800001", "18bcfe56800003"},
      {longer, "10000000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.front().substr(0, 20) + "… and " + std::to_string(list.size() - 1) + " more");
    SetClock clock;
    std::vector<std::string> in_use = list;
    std::set<std::string> seen(list.begin(), list.end());
    for (int start = 0; start < 2; ++start) {
      JobIds ids(clock.wall());
      for (const auto& id : in_use) ids.pass(id);
      for (int i = 0; i < 3; ++i) {
        const std::string id = ids.next();
        EXPECT_TRUE(seen.insert(id).second) << id << " given twice, start " << start;
        EXPECT_TRUE(lower_hex(id) && id.size() <= JobIds::kLongest) << id;
        in_use.push_back(id);
      }
    }
  }
}

// The same through the manager and jobs.json: a list holding "f" x 64 and an id of 65 digits,
// three adds, a new start, three adds.
TEST(JobIds, TwoStartsOverAHandMadeListGiveNoIdTwice) {
  kivo::testing::TempDir dir;
  std::vector<Job> listed(2);
  listed[0].id = std::string(64, 'f');
  listed[1].id = "1" + std::string(64, '0');
  for (Job& j : listed) j.url = "https://a.test/" + j.id.substr(0, 4);
  kivo::testing::write_file(dir / "jobs.json", jobs_json(listed));
  std::set<std::string> seen = {listed[0].id, listed[1].id};
  for (int start = 0; start < 2; ++start) {
    auto m = new_download_manager(nullptr, dir / "bin", dir.path(), settings::Settings{}, dir / "settings.json");
    for (int i = 0; i < 3; ++i) {
      NewJob r;
      r.url = "https://a.test/new" + std::to_string(start) + std::to_string(i);
      r.kind = "video";
      r.quality = "best";
      r.format = "mp4";
      r.startAt = 4102444800000;  // waits as scheduled: nothing starts
      auto added = add_jobs(*m, {r});
      ASSERT_TRUE(added) << added.error();
      EXPECT_TRUE(seen.insert(added->at(0)).second) << added->at(0) << " given twice, start " << start;
    }
  }
  EXPECT_EQ(seen.size(), 8u);
}

// Which folders in .kivo-temp a start may take for those of earlier runs: ids before its own.
TEST(JobIds, GivenBeforeOrdersIdsAndTakesNothingElseForOne) {
  struct Case {
    std::string id, later;
    bool before;
  };
  const Case cases[] = {
      {"18bcfe567ff123", "18bcfe56800000", true},
      {"18bcfe56800000", "18bcfe56800001", true},
      {"18bcfe56800000", "18bcfe56800000", false},
      {"18bcfe56800001", "18bcfe56800000", false},
      {"fffffffffff123", "100000000000000", true},  // the shorter time first
      {"0018bcfe56700000", "18bcfe56800000", true},  // leading zeros count for nothing
      {"notes", "18bcfe56800000", false},
      {"18BCFE56700000", "18bcfe56800000", false},
      {"abc", "18bcfe56800000", false},
      {std::string(65, '1'), std::string(66, '1'), false},
      {"18bcfe56700000", "not an id", false},
  };
  for (const auto& c : cases) EXPECT_EQ(JobIds::given_before(c.id, c.later), c.before) << c.id << " " << c.later;
}

TEST(JobIds, ThreadsTakingIdsAtOnceGetEachOnce) {
  SetClock clock;
  JobIds ids(clock.wall());
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<std::string>> taken(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) taken[t].push_back(ids.next());
      });
  }
  std::set<std::string> all;
  for (const auto& one : taken) {
    for (std::size_t i = 1; i < one.size(); ++i) ASSERT_LT(one[i - 1], one[i]);
    all.insert(one.begin(), one.end());
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace kivo::queue
