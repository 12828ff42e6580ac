// What the program answered survives a kill -9 right after the answer: adds, removals, cancels
// and clears through the web shell, the program killed after a random number of them, started
// again and asked for its list. Prints the figures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

using testing::Program;
using testing::TempDir;

// A time far ahead: the jobs wait as scheduled, so no download runs and only the answers count.
constexpr const char* kLater = "4102444800000";

std::string add_args(int n, int batch) {
  std::string items;
  for (int i = 0; i < batch; ++i) {
    if (i) items += ',';
    items += R"({"url":"https://a.test/v)" + std::to_string(n) + "-" + std::to_string(i) +
             R"(","kind":"video","quality":"best","format":"mp4","title":"Video )" + std::to_string(n) +
             R"(","startAt":)" + kLater + "}";
  }
  return R"({"items":[)" + items + "]}";
}

TEST(KillSurvivalTest, NothingAnsweredIsLostWhenTheProgramIsKilledRightAfterTheAnswer) {
  TempDir home;
  std::mt19937 random(20261214);
  std::map<std::string, std::string> expected;  // id -> status, as answered
  std::set<std::string> removed;                 // answered removals
  int answered = 0, adds = 0, removals = 0, cancels = 0, clears = 0;
  int lost_adds = 0, revived = 0, wrong_status = 0;
  const int cycles = 25;
  const auto started = std::chrono::steady_clock::now();
  for (int cycle = 0; cycle < cycles; ++cycle) {
    Program program(home.path());
    // The list as the start found it matches everything answered before the last kill.
    auto state = program.invoke("get_state");
    ASSERT_EQ(state["ok"], true) << state.dump();
    std::map<std::string, std::string> listed;
    for (const auto& j : state["value"]["jobs"]) listed[j["id"].get<std::string>()] = j["status"].get<std::string>();
    for (const auto& [id, status] : expected) {
      auto it = listed.find(id);
      if (it == listed.end()) ++lost_adds;
      else if (it->second != status) ++wrong_status;
    }
    for (const auto& id : removed) revived += listed.contains(id);
    EXPECT_EQ(listed.size(), expected.size()) << "cycle " << cycle;

    const int ops = std::uniform_int_distribution<int>(1, 6)(random);
    for (int op = 0; op < ops; ++op) {
      std::vector<std::string> ids;
      for (const auto& [id, status] : expected) ids.push_back(id);
      const int kind = ids.empty() ? 0 : std::uniform_int_distribution<int>(0, 9)(random);
      const std::string pick = ids.empty() ? "" : ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(random)];
      if (kind < 5) {
        const int batch = std::uniform_int_distribution<int>(1, 3)(random);
        auto answer = program.invoke("add_downloads", add_args(cycle * 10 + op, batch));
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        for (const auto& id : answer["value"]) expected[id.get<std::string>()] = "scheduled";
        adds += batch;
      } else if (kind < 7) {
        auto answer = program.invoke("remove", R"({"id":")" + pick + R"(","deleteFile":false})");
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        expected.erase(pick);
        removed.insert(pick);
        ++removals;
      } else if (kind < 9) {
        auto answer = program.invoke("cancel", R"({"id":")" + pick + R"("})");
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        expected[pick] = "canceled";
        ++cancels;
      } else {
        auto answer = program.invoke("clear_finished");
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        std::erase_if(expected, [&](const auto& e) {
          if (e.second != "canceled") return false;
          removed.insert(e.first);
          return true;
        });
        ++clears;
      }
      ++answered;
    }
    program.kill_and_wait();  // SIGKILL to its process group, right after the last answer
  }
  // The last kill's list, read once more.
  {
    Program program(home.path());
    auto state = program.invoke("get_state");
    std::set<std::string> listed;
    for (const auto& j : state["value"]["jobs"]) listed.insert(j["id"].get<std::string>());
    for (const auto& [id, status] : expected) lost_adds += !listed.contains(id);
    for (const auto& id : removed) revived += listed.contains(id);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("[ figures  ] %d kill -9 cycles, %d answered operations (%d jobs added, %d removals, %d cancels, "
              "%d clears) in %lld ms: %d adds lost, %d removed jobs back, %d statuses not as answered\n",
              cycles, answered, adds, removals, cancels, clears, static_cast<long long>(took.count()), lost_adds,
              revived, wrong_status);
  EXPECT_EQ(lost_adds, 0);
  EXPECT_EQ(revived, 0);
  EXPECT_EQ(wrong_status, 0);
}

}  // namespace
}  // namespace kivo
