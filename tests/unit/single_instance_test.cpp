// The single-instance lock and hand-over socket, both ends in one process.
#include "platform/os/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "support/env.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo::platform::os {
namespace {

using kivo::testing::ScopedEnv;
using kivo::testing::TempDir;

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() { env.set("XDG_RUNTIME_DIR", (dir / "run").string()); }

  std::filesystem::path folder() {
    auto f = instance_folder("net.kivo.test");
    EXPECT_TRUE(f) << f.error();
    return f.value_or(dir.path());
  }

  TempDir dir;
  ScopedEnv env;
};

TEST(HandOverWire, RoundTripsAndRefusesTruncatedBytes) {
  const HandOver what{.cwd = "/home/u", .args = {"/usr/bin/kivo", "", "diziri://add?url=x y", "--minimized"}};
  EXPECT_EQ(decode_hand_over(encode_hand_over(what)), what);
  EXPECT_EQ(decode_hand_over(encode_hand_over({.cwd = "", .args = {}})), HandOver{});
  std::string bytes = encode_hand_over(what);
  bytes.pop_back();
  EXPECT_FALSE(decode_hand_over(bytes));
  EXPECT_FALSE(decode_hand_over(""));
}

TEST_F(SingleInstanceTest, FolderIsPrivateAndRefusedWhenOthersMayEnter) {
  auto f = folder();
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(f.c_str(), 0755);
  EXPECT_FALSE(instance_folder("net.kivo.test"));
}

// A later start opens the lock for reading and writing: it is 0600, its folder 0700, whatever the
// umask of the start that made them.
TEST_F(SingleInstanceTest, TheLockAndItsFolderAreUsableWhateverTheUmask) {
  kivo::testing::ScopedUmask umask(0477);
  auto f = instance_folder("net.kivo.masked");
  ASSERT_TRUE(f) << f.error();
  auto first = SingleInstance::acquire(*f, "k1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(kivo::testing::mode_of(*f), 0700u);
  EXPECT_EQ(kivo::testing::mode_of(*f / "k1.lock"), 0600u);
}

TEST_F(SingleInstanceTest, SecondStartHandsOverAndTheLockPassesOnAfterTheFirstEnds) {
  auto f = folder();
  auto acquired = SingleInstance::acquire(f, "k1");
  ASSERT_TRUE(acquired) << acquired.error();
  std::optional<SingleInstance> first(std::move(*acquired));
  ASSERT_TRUE(first->primary());

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HandOver> received;
  first->listen([&](HandOver what) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(what));
    changed.notify_all();
  });

  auto other_key = SingleInstance::acquire(f, "k2");
  ASSERT_TRUE(other_key);
  EXPECT_TRUE(other_key->primary()) << "another data folder runs on its own";

  for (const char* link : {"diziri://add?url=https%3A%2F%2Fa.test%2F", "diziri://add?url=https%3A%2F%2Fb.test%2F"}) {
    auto second = SingleInstance::acquire(f, "k1");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->primary());
    auto handed = second->hand_over({.cwd = "/tmp", .args = {"/usr/bin/kivo", link}});
    EXPECT_TRUE(handed) << handed.error();
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kivo::testing::kStateDeadline, [&] { return received.size() == 2; }));
    EXPECT_EQ(received[0].args[1], "diziri://add?url=https%3A%2F%2Fa.test%2F");
    EXPECT_EQ(received[1].cwd, "/tmp");
  }

  first.reset();
  EXPECT_FALSE(std::filesystem::exists(f / "k1.sock"));
  auto next = SingleInstance::acquire(f, "k1");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->primary());
}

TEST_F(SingleInstanceTest, HandOverToAStartThatDoesNotListenGivesUp) {
  auto f = folder();
  auto first = SingleInstance::acquire(f, "k1");  // holds the lock but never listens
  ASSERT_TRUE(first && first->primary());
  auto second = SingleInstance::acquire(f, "k1");
  ASSERT_TRUE(second);
  auto handed = second->hand_over({.cwd = "/", .args = {"kivo"}}, std::chrono::milliseconds(300));
  EXPECT_FALSE(handed);
}

TEST_F(SingleInstanceTest, HandOverToAStartThatEndedStopsWaitingAtOnce) {
  auto f = folder();
  auto acquired = SingleInstance::acquire(f, "k1");
  ASSERT_TRUE(acquired && acquired->primary());
  std::optional<SingleInstance> first(std::move(*acquired));
  auto second = SingleInstance::acquire(f, "k1");
  ASSERT_TRUE(second && !second->primary());
  first.reset();
  const auto started = std::chrono::steady_clock::now();
  auto handed = second->hand_over({.cwd = "/", .args = {"kivo"}}, std::chrono::seconds(10));
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error(), "The running program has ended.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
}  // namespace kivo::platform::os
