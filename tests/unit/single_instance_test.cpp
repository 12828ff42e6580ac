// The single-instance lock and hand-over socket, both ends in one process (a lock taken through
// another open file is held against this process too).
#include "platform/os/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>

#include "support/env.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

extern char** environ;

namespace kivo::platform::os {
namespace {

using kivo::testing::mode_of;
using kivo::testing::read_file;
using kivo::testing::TempDir;

// Takes the hand-overs a first start receives.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HandOver> list;

  void listen(SingleInstance& first) {
    first.listen([this](HandOver what) {
      std::lock_guard lock(mutex);
      list.push_back(std::move(what));
      changed.notify_all();
    });
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kivo::testing::kStateDeadline, [&] { return list.size() >= count; });
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() { std::filesystem::create_directories(data()); }

  std::filesystem::path data() const { return dir / "data"; }
  // The places a start sees, its runtime folder (if any) named `runtime`.
  InstancePlaces places(std::optional<std::string> runtime = "run-a",
                        std::filesystem::path data_dir = {}) const {
    InstancePlaces p{.lock_file = (data_dir.empty() ? data() : data_dir) / "instance.lock",
                     .fallback_lock_file = dir / "shared" / "k1.lock"};
    if (runtime) p.socket_files.push_back(dir / *runtime / "app" / "k1.sock");
    p.socket_files.push_back(dir / "shared" / "k1.sock");
    return p;
  }

  TempDir dir;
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

TEST(InstancePlacesTest, KeyedByTheDataFoldersRealPathAndTheRuntimeFolderOnlyForTheSocket) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real" / "data");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  kivo::testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", (dir / "run").string());
  const auto direct = instance_places("net.kivo.test", dir / "real" / "data");
  const auto linked = instance_places("net.kivo.test", dir / "link" / "data");
  EXPECT_EQ(direct.lock_file, dir / "real" / "data" / "instance.lock");
  EXPECT_EQ(linked.lock_file, dir / "link" / "data" / "instance.lock");
  EXPECT_EQ(linked.fallback_lock_file, direct.fallback_lock_file);
  EXPECT_EQ(linked.socket_files, direct.socket_files);
  ASSERT_EQ(direct.socket_files.size(), 2u);
  EXPECT_EQ(direct.socket_files[0].parent_path(), dir / "run" / "net.kivo.test");
  EXPECT_EQ(direct.socket_files[1].parent_path(), direct.fallback_lock_file.parent_path());
  EXPECT_TRUE(direct.socket_files[1].string().starts_with("/tmp/net.kivo.test-"));

  env.set("XDG_RUNTIME_DIR", std::nullopt);
  const auto without = instance_places("net.kivo.test", dir / "real" / "data");
  EXPECT_EQ(without.socket_files, std::vector{direct.socket_files[1]});
  EXPECT_EQ(without.fallback_lock_file, direct.fallback_lock_file) << "the fallback lock never follows the runtime folder";
  EXPECT_NE(instance_places("net.kivo.test", dir.path()).fallback_lock_file, direct.fallback_lock_file);
}

// A later start, whatever its runtime folder and whichever path leads it to the data folder,
// finds the first through the lock file and hands over to it; once the first has ended the next
// start runs the program.
TEST_F(SingleInstanceTest, LaterStartsFromAnyEnvironmentHandOverAndTheLockPassesOnAfterTheFirstEnds) {
  std::filesystem::create_directory_symlink(data(), dir / "linked-data");
  std::filesystem::create_directory_symlink(dir.path(), dir / "linked-home");
  Received received;
  auto acquired = SingleInstance::acquire(places("run-a"));
  ASSERT_TRUE(acquired) << acquired.error();
  std::optional<SingleInstance> first(std::move(*acquired));
  ASSERT_TRUE(first->primary());
  EXPECT_EQ(read_file(data() / "instance.lock"), (dir / "run-a" / "app" / "k1.sock").string() + "\n");
  received.listen(*first);

  const struct {
    const char* name;
    InstancePlaces places;
  } later[] = {
      {"another runtime folder", places("run-b")},
      {"no runtime folder", places(std::nullopt)},
      {"the data folder through a link", places("run-a", dir / "linked-data")},
      {"the home through a link", places("run-b", dir / "linked-home" / "data")},
  };
  for (const auto& start : later) {
    SCOPED_TRACE(start.name);
    auto second = SingleInstance::acquire(start.places);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->primary());
    auto handed = second->hand_over({.cwd = "/tmp", .args = {"/usr/bin/kivo", start.name}});
    EXPECT_TRUE(handed) << handed.error();
  }
  ASSERT_TRUE(received.wait_for(std::size(later)));
  for (std::size_t i = 0; i < std::size(later); ++i) EXPECT_EQ(received.list[i].args[1], later[i].name);
  EXPECT_FALSE(std::filesystem::exists(dir / "run-b")) << "a later start binds nothing";

  TempDir other;
  auto other_data = SingleInstance::acquire({.lock_file = other / "instance.lock",
                                            .fallback_lock_file = other / "shared" / "k2.lock",
                                            .socket_files = {other / "run" / "k2.sock"}});
  ASSERT_TRUE(other_data);
  EXPECT_TRUE(other_data->primary()) << "another data folder runs on its own";

  first.reset();
  EXPECT_FALSE(std::filesystem::exists(dir / "run-a" / "app" / "k1.sock"));
  auto next = SingleInstance::acquire(places(std::nullopt));
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->primary());
  EXPECT_EQ(read_file(data() / "instance.lock"), (dir / "shared" / "k1.sock").string() + "\n")
      << "the new socket replaces the old one's path";
}

// The lock file is 0600 and the socket's folder 0700 whatever the umask; a socket folder that
// others may enter is passed over for the next place.
TEST_F(SingleInstanceTest, TheLockAndTheSocketAreTheUsersAloneWhateverTheUmask) {
  std::filesystem::create_directories(dir / "run-a" / "app");
  ::chmod((dir / "run-a" / "app").c_str(), 0755);
  kivo::testing::ScopedUmask umask(0477);
  Received received;
  auto first = SingleInstance::acquire(places("run-a"));
  ASSERT_TRUE(first && first->primary());
  EXPECT_EQ(mode_of(data() / "instance.lock"), 0600u);
  EXPECT_EQ(mode_of(dir / "shared"), 0700u);
  EXPECT_EQ(read_file(data() / "instance.lock"), (dir / "shared" / "k1.sock").string() + "\n");
  received.listen(*first);
  auto second = SingleInstance::acquire(places("run-a"));
  ASSERT_TRUE(second && !second->primary());
  EXPECT_TRUE(second->hand_over({.cwd = "/", .args = {"kivo"}}));
}

// The lock stays with the program alone: a child it started (as the web view starts its
// processes, with every descriptor that is not close-on-exec) does not keep it past the program.
TEST_F(SingleInstanceTest, AChildOfTheFirstStartDoesNotHoldTheLock) {
  std::optional<SingleInstance> first;
  {
    auto acquired = SingleInstance::acquire(places());
    ASSERT_TRUE(acquired && acquired->primary());
    first.emplace(std::move(*acquired));
  }
  pid_t child = 0;
  char sleep_name[] = "sleep", forever[] = "infinity";
  char* argv[] = {sleep_name, forever, nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  first.reset();
  auto next = SingleInstance::acquire(places("run-b"));
  EXPECT_TRUE(next && next->primary()) << "the child still holds the lock";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// Where the data folder takes no lock file (a read-only folder that has none, something else at
// its name, a file system without locks), every start takes the fallback lock instead.
TEST_F(SingleInstanceTest, WithoutALockFileInTheDataFolderTheFallbackLockKeepsStartsApart) {
  const struct {
    const char* name;
    void (*make)(const std::filesystem::path& lock_file);
  } cases[] = {
      {"a folder at its name", [](const auto& file) { std::filesystem::create_directory(file); }},
      {"a pipe at its name", [](const auto& file) { ::mkfifo(file.c_str(), 0600); }},
      {"a link at its name", [](const auto& file) { std::filesystem::create_symlink(file.string() + ".x", file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data() / "instance.lock");
    c.make(data() / "instance.lock");
    Received received;
    auto first = SingleInstance::acquire(places("run-a"));
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->primary());
    received.listen(*first);
    auto second = SingleInstance::acquire(places(std::nullopt));
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->primary());
    EXPECT_TRUE(second->hand_over({.cwd = "/", .args = {"kivo", c.name}}));
    EXPECT_TRUE(received.wait_for(1));
    EXPECT_FALSE(std::filesystem::exists(data() / "instance.lock.x")) << "a link's target is left alone";
  }
}

TEST_F(SingleInstanceTest, NoLockAnywhereRefusesTheStart) {
  std::filesystem::create_directory(data() / "instance.lock");
  auto p = places();
  kivo::testing::write_file(dir / "shared", "a file where the folder would be");
  auto instance = SingleInstance::acquire(p);
  ASSERT_FALSE(instance);
  EXPECT_TRUE(instance.error().starts_with("Could not lock " + (data() / "instance.lock").string())) << instance.error();
}

// A later start that cannot reach the running one gives up: at once when the lock comes free, after
// kReachLimit when the running start's socket is gone, at its limit when it never answers.
TEST_F(SingleInstanceTest, HandOverToAStartThatCannotTakeItGivesUp) {
  auto acquired = SingleInstance::acquire(places());
  ASSERT_TRUE(acquired && acquired->primary());
  std::optional<SingleInstance> first(std::move(*acquired));  // holds the lock but never listens
  auto second = SingleInstance::acquire(places("run-b"));
  ASSERT_TRUE(second && !second->primary());

  auto handed = second->hand_over({.cwd = "/", .args = {"kivo"}}, std::chrono::milliseconds(300));
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error(), "The running program did not confirm the hand-over.");

  std::filesystem::remove(dir / "run-a" / "app" / "k1.sock");
  handed = second->hand_over({.cwd = "/", .args = {"kivo"}});
  ASSERT_FALSE(handed);
  EXPECT_TRUE(handed.error().starts_with("The running program could not be reached: " +
                                         (dir / "run-a" / "app" / "k1.sock").string() + ": No such file"))
      << handed.error();

  first.reset();
  const auto started = std::chrono::steady_clock::now();
  handed = second->hand_over({.cwd = "/", .args = {"kivo"}}, std::chrono::seconds(10));
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error(), "The running program has ended.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, SingleInstance::kReachLimit);
}

}  // namespace
}  // namespace kivo::platform::os
