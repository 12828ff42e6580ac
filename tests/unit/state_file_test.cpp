// Reading a state file whole: exact bytes at any size, the size limit, and files whose size the
// file system does not tell up front; what is kept aside; saves past a taken temporary name, saves
// that fail, and who may read what a save writes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "fs/state_file.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo::fs {
namespace {

using kivo::testing::kept_aside;
using kivo::testing::mode_of;
using kivo::testing::ScopedUmask;
using kivo::testing::read_file;
using kivo::testing::TempDir;
using kivo::testing::write_file;
namespace stdfs = std::filesystem;

std::expected<int, std::string> parse_number(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::unexpected(std::string("not a number"));
  return std::stoi(std::string(text));
}

bool any_entry_starting(const stdfs::path& dir, const std::string& prefix) {
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) return true;
  return false;
}

TEST(StateFileTest, ReadsTheWholeFileUpToTheLimit) {
  TempDir dir;
  struct Case {
    std::size_t size;
    std::size_t limit;
    bool usable;
  };
  const Case cases[] = {{0, 16, true}, {1, 16, true}, {16, 16, true}, {17, 16, false}, {3u << 20, 4u << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    write_file(dir / "state.json", bytes);
    auto got = read_state_file(dir / "state.json", c.limit);
    if (!c.usable) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ReadFault::unusable);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes);
  }
  auto missing = read_state_file(dir / "none.json", 16);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ReadFault::missing);
}

// A file that reports no size (as the kernel's own files do) is read to its end all the same, and
// still within the limit.
TEST(StateFileTest, PiecesAreWrittenOneAfterTheOther) {
  TempDir dir;
  // More pieces than one gathered write takes, empty ones among them, and one large piece.
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
  texts.push_back(std::string(5u << 20, 'z'));
  texts.push_back("end");
  std::vector<std::string_view> pieces(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  ASSERT_TRUE(write_replacing(dir / "state.json", pieces));
  EXPECT_EQ(read_state_file(dir / "state.json", 8u << 20).value(), joined);
  ASSERT_TRUE(write_replacing(dir / "state.json", std::span<const std::string_view>()));
  EXPECT_EQ(read_state_file(dir / "state.json", 16).value(), "");
}

TEST(StateFileTest, AFileLargerThanItsReportedSizeIsReadToItsEndWithinTheLimit) {
  auto whole = read_state_file("/proc/self/maps", 64u << 20);
  ASSERT_TRUE(whole);
  EXPECT_GT(whole->size(), 100u);
  EXPECT_EQ(whole->back(), '\n');
  auto limited = read_state_file("/proc/self/maps", 50);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), ReadFault::unusable);
}

TEST(StateFileTest, WhateverCannotBeReadIsKeptAsideWhole) {
  struct Case {
    const char* name;
    void (*make)(const stdfs::path& file);
    std::optional<int> value;
    bool kept_aside;
  };
  const Case cases[] = {
      {"missing", [](const stdfs::path&) {}, std::nullopt, false},
      {"good", [](const stdfs::path& f) { write_file(f, "42"); }, 42, false},
      {"bad text", [](const stdfs::path& f) { write_file(f, "4x2"); }, std::nullopt, true},
      {"over the limit", [](const stdfs::path& f) { write_file(f, std::string(65, '1')); }, std::nullopt, true},
      {"a folder", [](const stdfs::path& f) { stdfs::create_directories(f / "inside"); }, std::nullopt, true},
      {"a FIFO", [](const stdfs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, std::nullopt, true},
      {"a link to a good file",
       [](const stdfs::path& f) {
         write_file(f.parent_path() / "elsewhere", "7");
         stdfs::create_symlink(f.parent_path() / "elsewhere", f);
       },
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir / "state.json");
    auto read = load_state_file(dir / "state.json", 64, parse_number);
    EXPECT_EQ(read.value, c.value);
    EXPECT_EQ(read.kept_aside, c.kept_aside);
    EXPECT_EQ(any_entry_starting(dir.path(), "state.json.bad-"), c.kept_aside);
    EXPECT_EQ(stdfs::exists(stdfs::symlink_status(dir / "state.json")), !c.kept_aside && c.value.has_value());
  }
}

TEST(StateFileTest, ASaveWhoseTemporaryNameIsTakenUsesAFreshOne) {
  TempDir dir;
  stdfs::create_directories(dir / "state.json.tmp" / "inside");
  ASSERT_TRUE(save_state_file(dir / "state.json", "1", 64));
  EXPECT_EQ(read_file(dir / "state.json"), "1");
  ASSERT_TRUE(save_state_file(dir / "state.json", "2", 64));
  EXPECT_EQ(read_file(dir / "state.json"), "2");
  EXPECT_TRUE(stdfs::is_directory(dir / "state.json.tmp" / "inside")) << "what was there is left alone";
  EXPECT_FALSE(any_entry_starting(dir.path(), "state.json.tmp-")) << "no temporary file is left";
}

TEST(StateFileTest, AFailedSaveIsReportedAndLeavesNothingBehind) {
  TempDir dir;
  // A folder at the file's own name: the rename over it fails.
  stdfs::create_directories(dir / "state.json" / "inside");
  auto blocked = save_state_file(dir / "state.json", "1", 64);
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().empty());
  EXPECT_FALSE(any_entry_starting(dir.path(), "state.json.tmp"));
  // More than the reader takes is never written.
  auto big = save_state_file(dir / "other.json", std::string(65, '1'), 64);
  ASSERT_FALSE(big);
  EXPECT_FALSE(stdfs::exists(dir / "other.json"));
}

// The temporary a save writes is the owner's alone from the moment it is made, not only once it
// is renamed: it is watched through inotify, its mode read while a long text goes into it. A
// temporary that was renamed before the watcher looked is not counted; the save is made again
// until one has been seen.
TEST(StateFileTest, ASaveAndItsTemporaryAreTheOwnersAloneWhateverTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    ScopedUmask umask(mask);
    TempDir dir;
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    std::mutex mutex;
    std::vector<mode_t> seen;
    std::atomic<int> created{0};
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      alignas(inotify_event) char buffer[4096];
      while (!done) {
        pollfd ready{.fd = watch, .events = POLLIN};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          if (event->len == 0 || !std::string_view(event->name).ends_with(".tmp")) continue;
          if (const mode_t mode = mode_of(dir / event->name); mode != 0) {
            std::lock_guard lock(mutex);
            seen.push_back(mode);
          }
          ++created;
        }
      }
    });
    const std::string text(16 << 20, 'x');
    for (int saves = 1; saves <= 100; ++saves) {
      ASSERT_TRUE(write_replacing(dir / "state.json", text));
      ASSERT_TRUE(testing::eventually([&] { return created >= saves; })) << "the watcher saw no temporary";
      std::lock_guard lock(mutex);
      if (!seen.empty()) break;
    }
    done = true;
    watcher.join();
    ::close(watch);
    ASSERT_FALSE(seen.empty()) << "no temporary was seen before it was renamed, in 100 saves";
    for (const mode_t mode : seen) EXPECT_EQ(mode, 0600u) << "the temporary, umask " << mask;
    EXPECT_EQ(mode_of(dir / "state.json"), 0600u) << "umask " << mask;
  }
}

}  // namespace
}  // namespace kivo::fs
