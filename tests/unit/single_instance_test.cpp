// The single-instance lock and hand-over socket, both ends in one process (a lock taken through
// another open file is held against this process too).
#include "platform/os/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "platform/os/process.h"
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
      return true;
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
                     .fallback_lock_file = dir / "shared" / "k1.lock",
                     .fresh_socket_folder = dir / "k1."};
    if (runtime) p.socket_files.push_back(dir / *runtime / "app" / "k1.sock");
    return p;
  }

  // The socket `first` bound in a folder made fresh for it, as its lock file holds it.
  std::string fresh_socket(const SingleInstance& first) const {
    auto recorded = read_file(data() / "instance.lock");
    EXPECT_TRUE(first.why_unreachable().empty()) << first.why_unreachable();
    EXPECT_TRUE(recorded.starts_with((dir / "k1.").string()) && recorded.ends_with("/hand-over.sock\n")) << recorded;
    if (!recorded.empty()) recorded.pop_back();
    return recorded;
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
  EXPECT_EQ(linked.fresh_socket_folder, direct.fresh_socket_folder);
  ASSERT_EQ(direct.socket_files.size(), 1u);
  EXPECT_EQ(direct.socket_files[0].parent_path(), dir / "run" / "net.kivo.test");
  const std::string user = "/tmp/net.kivo.test-" + std::to_string(::getuid());
  EXPECT_EQ(direct.fallback_lock_file.parent_path(), user);
  EXPECT_EQ(direct.fresh_socket_folder.string(),
            user + "-" + direct.socket_files[0].stem().string() + ".")
      << "made beside the fallback's folder, never in it";

  env.set("XDG_RUNTIME_DIR", std::nullopt);
  const auto without = instance_places("net.kivo.test", dir / "real" / "data");
  EXPECT_EQ(without.socket_files, std::vector<std::filesystem::path>{});
  EXPECT_EQ(without.fresh_socket_folder, direct.fresh_socket_folder);
  EXPECT_EQ(without.fallback_lock_file, direct.fallback_lock_file) << "the fallback lock never follows the runtime folder";
  EXPECT_NE(instance_places("net.kivo.test", dir.path()).fallback_lock_file, direct.fallback_lock_file);
  EXPECT_NE(instance_places("net.kivo.test", dir.path()).fresh_socket_folder, direct.fresh_socket_folder);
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
  EXPECT_EQ(read_file(data() / "instance.lock"), fresh_socket(*next) + "\n") << "the new socket replaces the old one's path";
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
  const std::filesystem::path socket = fresh_socket(*first);
  EXPECT_EQ(read_file(data() / "instance.lock"), socket.string() + "\n");
  EXPECT_EQ(mode_of(socket.parent_path()), 0700u);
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
  // The spawn returns once the child's exec has begun; its descriptors are closed before it takes
  // its new name.
  ASSERT_TRUE(kivo::testing::eventually(
      [&] { return read_file("/proc/" + std::to_string(child) + "/comm") == "sleep\n"; }));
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

// Whatever becomes of the lock file while the first start runs (removed or replaced by a cleaning
// or sync tool, made unreadable), a later start meets the first through the data folder's own lock,
// makes no lock file of its own, and reaches the first once the first has kept its lock file again.
TEST_F(SingleInstanceTest, ALaterStartMeetsTheFirstWhateverBecameOfItsLockFile) {
  const auto lock_file = data() / "instance.lock";
  const struct {
    const char* name;
    void (*change)(const std::filesystem::path& lock_file);
    bool gone;  // nothing at the name afterwards
  } cases[] = {
      {"removed", [](const auto& file) { std::filesystem::remove(file); }, true},
      {"replaced by another file",
       [](const auto& file) {
         kivo::testing::write_file(file.string() + ".new", "");
         std::filesystem::rename(file.string() + ".new", file);
       },
       false},
      {"made unreadable", [](const auto& file) { ::chmod(file.c_str(), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Received received;
    std::optional<SingleInstance> first;
    if (auto acquired = SingleInstance::acquire(places("run-a")); acquired && acquired->primary())
      first.emplace(std::move(*acquired));
    ASSERT_TRUE(first);
    received.listen(*first);
    const auto recorded = read_file(lock_file);
    c.change(lock_file);

    auto second = SingleInstance::acquire(places(std::nullopt));
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->primary());
    EXPECT_EQ(std::filesystem::exists(lock_file), !c.gone) << "a later start makes no lock file";

    first->keep_lock();
    EXPECT_EQ(read_file(lock_file), recorded) << "put back with the socket's path";
    EXPECT_EQ(mode_of(lock_file), 0600u);
    auto handed = second->hand_over({.cwd = "/", .args = {"kivo", c.name}});
    EXPECT_TRUE(handed) << handed.error();
    EXPECT_TRUE(received.wait_for(1));
    first->keep_lock();
    EXPECT_EQ(read_file(lock_file), recorded) << "kept as it is";

    first.reset();
    auto next = SingleInstance::acquire(places(std::nullopt));
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->primary()) << "the lock file put back is given up with the rest";
  }
}

// When the lock file cannot hold the socket's path and the fallback's folder is not this user's
// alone (another account's folder, a file or a link at its name), the first start still runs: the
// data folder's own lock keeps later starts out, and they find its socket, made in a fresh folder,
// by looking for this user's own. What another account made under that name is left alone.
TEST_F(SingleInstanceTest, ABlockedFallbackNeitherStopsTheFirstStartNorItsHandOvers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make things as another user";
  const auto shared = dir / "shared";
  const struct {
    const char* name;
    void (*make)(const std::filesystem::path& shared);
  } cases[] = {
      {"another account's folder",
       [](const auto& shared) {
         std::filesystem::create_directory(shared);
         ::chmod(shared.c_str(), 0700);
         ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
       }},
      {"a file", [](const auto& shared) { kivo::testing::write_file(shared, ""); }},
      {"a link to a private folder",
       [](const auto& shared) {
         std::filesystem::create_directory(shared.string() + ".real");
         ::chmod((shared.string() + ".real").c_str(), 0700);
         std::filesystem::create_directory_symlink(shared.string() + ".real", shared);
       }},
  };
  const auto others = dir / "k1.Others";  // another account's folder under the fresh folders' name
  std::filesystem::create_directory(others);
  ::chmod(others.c_str(), 0700);
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data() / "instance.lock");
    std::filesystem::create_directory(data() / "instance.lock");
    std::filesystem::remove_all(shared);
    c.make(shared);
    Received received;
    auto first = SingleInstance::acquire(places("run-a"));
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->primary());
    EXPECT_EQ(first->why_unreachable(), "");
    received.listen(*first);
    auto second = SingleInstance::acquire(places(std::nullopt));
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->primary());
    auto handed = second->hand_over({.cwd = "/", .args = {"kivo", c.name}});
    EXPECT_TRUE(handed) << handed.error();
    EXPECT_TRUE(received.wait_for(1));
    EXPECT_TRUE(std::filesystem::is_directory(others));
  }
}

// A killed start leaves its socket in the folder made for it; the next start of the same data
// folder removes both, and nothing of another data folder or another account.
TEST_F(SingleInstanceTest, TheNextStartRemovesTheSocketsOfKilledStarts) {
  auto stale = [](const std::filesystem::path& folder) {
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    const auto file = (folder / "hand-over.sock").string();
    std::memcpy(address.sun_path, file.c_str(), file.size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  };
  stale(dir / "k1.Killed");
  stale(dir / "k2.Killed");  // another data folder's
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    stale(dir / "k1.Others");
    ASSERT_EQ(::chown((dir / "k1.Others").c_str(), 65534, 65534), 0);
  }
  std::optional<SingleInstance> first;
  if (auto acquired = SingleInstance::acquire(places(std::nullopt)); acquired && acquired->primary())
    first.emplace(std::move(*acquired));
  ASSERT_TRUE(first);
  EXPECT_FALSE(std::filesystem::exists(dir / "k1.Killed"));
  EXPECT_TRUE(std::filesystem::exists(dir / "k2.Killed" / "hand-over.sock"));
  if (as_root) {
    EXPECT_TRUE(std::filesystem::exists(dir / "k1.Others" / "hand-over.sock"));
  }
  const auto socket = fresh_socket(*first);
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(socket).parent_path())) << "an ending start removes its own";
}

// A first start that can bind no socket still runs the program and says why later starts cannot
// reach it; they give up after kReachLimit.
TEST_F(SingleInstanceTest, AFirstStartThatCanBindNoSocketRunsAndSaysSo) {
  auto p = places(std::nullopt);
  p.fresh_socket_folder = dir / "missing" / "k1.";
  auto first = SingleInstance::acquire(p);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->primary());
  EXPECT_TRUE(first->why_unreachable().starts_with("no socket could be bound (" + (dir / "missing" / "k1.XXXXXX").string() +
                                                   ": No such file or directory"))
      << first->why_unreachable();
  auto second = SingleInstance::acquire(p);
  ASSERT_TRUE(second && !second->primary());
  auto handed = second->hand_over({.cwd = "/", .args = {"kivo"}});
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error(), "The running program could not be reached: it has left no socket to reach it by");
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

// A start that has begun to quit takes nothing more: a later start whose hand-over it was busy
// with, one that comes after, and at its end those that reached the socket just before it went
// (one still writing, one queued behind it) are each answered that it quits; they then see it end.
TEST_F(SingleInstanceTest, AQuittingStartTakesNothingAndTellsEveryLaterStartThatReachedIt) {
  auto acquired = SingleInstance::acquire(places());
  ASSERT_TRUE(acquired && acquired->primary());
  std::optional<SingleInstance> first(std::move(*acquired));
  const auto socket = dir / "run-a" / "app" / "k1.sock";
  // The first hand-over is held until the quit has begun, as the program holds one while busy;
  // it is then not kept.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> offered{0};
  first->listen([&](HandOver) {
    ++offered;
    released.wait();
    return false;
  });
  auto hand_over = [&](const char* name) {
    return std::async(std::launch::async, [&, name]() -> std::expected<HandOverAnswer, std::string> {
      auto later = SingleInstance::acquire(places("run-b"));
      if (!later || later->primary()) return std::unexpected(std::string("not a later start"));
      return later->hand_over({.cwd = "/", .args = {"kivo", name}});
    });
  };
  auto busy = hand_over("busy");
  ASSERT_TRUE(kivo::testing::eventually([&] { return offered == 1; }));
  first->begin_quit();
  release.set_value();
  EXPECT_EQ(busy.get(), HandOverAnswer::quitting);
  EXPECT_EQ(hand_over("after").get(), HandOverAnswer::quitting);
  EXPECT_EQ(offered, 1) << "nothing is offered once the quit has begun";

  auto connect_by_hand = [&] {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval limit{.tv_sec = kivo::testing::kStateDeadline.count(), .tv_usec = 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    std::memcpy(address.sun_path, socket.c_str(), socket.string().size());
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  auto send_by_hand = [](const UniqueFd& fd, const char* name) {
    const auto bytes = encode_hand_over({.cwd = "/", .args = {"kivo", name}});
    EXPECT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd.get(), SHUT_WR);
  };
  auto answer_to = [](const UniqueFd& fd) {
    std::string answer;
    char buffer[64];
    for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(n));
    return answer;
  };
  auto writing = connect_by_hand();
  auto queued = connect_by_hand();
  send_by_hand(queued, "queued");
  std::thread ending([&] { first->remove_socket(); });
  EXPECT_TRUE(kivo::testing::eventually([&] { return !std::filesystem::exists(socket); }));
  send_by_hand(writing, "writing");
  ending.join();
  EXPECT_EQ(answer_to(writing), "quitting\n");
  EXPECT_EQ(answer_to(queued), "quitting\n");

  auto later = SingleInstance::acquire(places("run-b"));
  ASSERT_TRUE(later && !later->primary());
  EXPECT_FALSE(later->wait_for_running_start_end(std::chrono::milliseconds(100))) << "its locks stay until it ends";
  first.reset();
  EXPECT_TRUE(later->wait_for_running_start_end(kivo::testing::kStateDeadline));
}

}  // namespace
}  // namespace kivo::platform::os
