// The tools folder's bookkeeping: tools.json, the engine's path, readiness, the setup lock and the
// sweep of leftovers.
#include "tools/tools_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/os/process.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "tools/cleanup.h"

namespace kivo::tools {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::kept_aside;
using testing::write_file;
namespace stdfs = std::filesystem;

// Each instance has its own temporary home, so cases never share a tools.json. The state's
// tools_dir is home/bin, and put writes files relative to it.
struct ToolsFolder {
  TempDir home;
  std::shared_ptr<ToolsState> state = new_tools_state(home / "bin", "kivo-test/1", MakerServer{"https://127.0.0.1:1", {}});
  const stdfs::path& dir() const { return state->tools_dir; }
  void put(const std::string& name, const std::string& bytes = "x") { write_file(dir() / name, bytes); }
};

// Cases with no file, text that is not JSON, a non-text value, a mixed object, an array or a
// duplicate key all read as empty. Only an object whose values are all texts is returned, dotted
// keys such as "yt-dlp.dir" included.
TEST(ToolVersionsTest, AnythingButAnObjectOfTextsReadsAsEmpty) {
  struct Case {
    std::optional<std::string> file;
    ToolVersions expected;
  } cases[] = {
      {std::nullopt, {}},
      {"not json", {}},
      {R"({"ffmpeg": 7})", {}},
      {R"({"ffmpeg": "7.1", "deno": 2})", {}},
      {R"(["7.1"])", {}},
      {R"({"a": "1", "a": "2"})", {}},
      {R"({"ffmpeg": "7.1", "yt-dlp.dir": "yt-dlp-2025.01.15"})", {{"ffmpeg", "7.1"}, {"yt-dlp.dir", "yt-dlp-2025.01.15"}}},
  };
  for (const auto& c : cases) {
    ToolsFolder t;
    if (c.file) t.put("tools.json", *c.file);
    EXPECT_EQ(load_tool_versions(t.dir()), c.expected) << c.file.value_or("(no file)");
    // One that is there but unusable is kept aside, so that the next write does not drop it.
    if (c.file) {
      // kept_aside gives the contents of copies set aside next to tools.json. An unusable file
      // appears there once, and a usable one leaves nothing aside.
      EXPECT_EQ(kept_aside(t.dir() / "tools.json"),
                c.expected.empty() ? std::vector<std::string>{*c.file} : std::vector<std::string>{})
          << *c.file;
    }
  }
}

TEST(ToolVersionsTest, ATakenTemporaryNameIsPassedByAndAFailedWriteIsReported) {
  ToolsFolder t;
  // A non-empty directory occupies tools.json.tmp, so the write has to use another temporary name
  // to succeed.
  stdfs::create_directories(t.dir() / "tools.json.tmp" / "inside");
  ASSERT_TRUE(set_tool_version(*t.state, "ffmpeg", "7.1"));
  EXPECT_EQ(load_tool_versions(t.dir()), (ToolVersions{{"ffmpeg", "7.1"}}));
  // A tools folder that is a file: nothing can be written in it, and the caller hears why.
  ToolsFolder u;
  // tools_dir is made a regular file, so nothing can be created inside it.
  write_file(u.dir(), "not a folder");
  auto failed = set_tool_version(*u.state, "deno", "2.1");
  ASSERT_FALSE(failed);
  // The error text starts with a fixed message, and the underlying reason follows the ": ".
  EXPECT_TRUE(failed.error().starts_with("Could not save the list of installed tools: ")) << failed.error();
}

TEST(ToolVersionsTest, SettingAKeyKeepsEveryOtherAndWritesTwoSpaceIndentedJson) {
  ToolsFolder t;
  // Both existing keys must survive the update of yt-dlp alone.
  t.put("tools.json", R"({"yt-dlp.dir": "yt-dlp-B", "somebody.else": "kept"})");
  set_tool_version(*t.state, "yt-dlp", "2025.02.01");
  // Keys come out sorted, indented by two spaces, with no newline after the closing brace.
  EXPECT_EQ(read_file(t.dir() / "tools.json"),
            "{\n  \"somebody.else\": \"kept\",\n  \"yt-dlp\": \"2025.02.01\",\n  \"yt-dlp.dir\": \"yt-dlp-B\"\n}");
  // No temporary file is left once the write is done.
  EXPECT_FALSE(stdfs::exists(t.dir() / "tools.json.tmp"));
}

// 8 writers each set 10 distinct keys, so 80 must be present. Each write keeps the other keys
// already in the file, so two writes that overlapped could drop one another's key.
TEST(ToolVersionsTest, WritersAtTheSameTimeLoseNothing) {
  ToolsFolder t;
  stdfs::create_directories(t.dir());
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) set_tool_version(*t.state, "t" + std::to_string(w) + "-" + std::to_string(i), "v");
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(load_tool_versions(t.dir()).size(), 80u);
}

// Without tools.json the engine is tools/yt-dlp. The named folder is used only when it holds a
// yt-dlp. A name leading out of the tools folder ("../outside") is refused even though an engine
// exists there.
TEST(EnginePathTest, TheNamedFolderCountsOnlyWhenItHoldsTheEngineInsideTheToolsFolder) {
  ToolsFolder t;
  EXPECT_EQ(engine_exe_path(t.dir()), t.dir() / "yt-dlp") << "no tools.json";
  t.put("tools.json", R"({"yt-dlp.dir": "yt-dlp-A"})");
  stdfs::create_directories(t.dir() / "yt-dlp-A");
  EXPECT_EQ(engine_exe_path(t.dir()), t.dir() / "yt-dlp") << "the folder has no engine";
  t.put("yt-dlp-A/yt-dlp");
  EXPECT_EQ(engine_exe_path(t.dir()), t.dir() / "yt-dlp-A" / "yt-dlp");
  write_file(t.home / "outside" / "yt-dlp", "x");
  t.put("tools.json", R"({"yt-dlp.dir": "../outside"})");
  EXPECT_EQ(engine_exe_path(t.dir()), t.dir() / "yt-dlp");
}

// ffmpeg, ffprobe and the engine alone are not enough, and adding deno makes the folder ready with
// no aria2c. The engine is then also found through the folder named by yt-dlp.dir once the
// top-level one is removed.
TEST(ToolsReadyTest, NeedsFfmpegFfprobeDenoAndTheEngineButNotAria2c) {
  ToolsFolder t;
  for (const char* name : {"ffmpeg", "ffprobe", "yt-dlp"}) t.put(name);
  EXPECT_FALSE(tools_ready(*t.state)) << "deno missing";
  t.put("deno");
  EXPECT_TRUE(tools_ready(*t.state)) << "aria2c is not needed";
  stdfs::remove(t.dir() / "yt-dlp");
  t.put("yt-dlp-B/yt-dlp");
  t.put("tools.json", R"({"yt-dlp.dir": "yt-dlp-B"})");
  EXPECT_TRUE(tools_ready(*t.state)) << "the engine in its folder";
}

TEST(SetupLockTest, WaitersGetTheLockInTheOrderTheyAsked) {
  SetupLock lock;
  lock.lock();
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  // The main thread holds the lock, so every waiter blocks. queued() counts the holder plus each
  // waiter that has asked, e.g. 2 after waiter 0, which keeps the start order equal to the asking
  // order.
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      std::lock_guard held(lock);
      std::lock_guard o(order_mutex);
      order.push_back(i);
    });
    // The next waiter starts only once this one waits, so they ask in the order 0..4.
    ASSERT_TRUE(testing::eventually([&] { return lock.queued() == static_cast<std::uint64_t>(i) + 2; }));
  }
  // Releasing the lock passes it down the queue, so each waiter appends its number in turn.
  lock.unlock();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Only the engine folder named in tools.json, yt-dlp-B, is kept; yt-dlp-A and yt-dlp-B.new are
// swept. A file with an ".old-" suffix is deleted, while ffmpeg.new and a folder with that suffix
// stay. Folder-form tools of other names stay too.
TEST(CleanupTest, SweepsOldFilesAndEngineFoldersNotInUse) {
  ToolsFolder t;
  t.put("tools.json", R"({"yt-dlp.dir": "yt-dlp-B"})");
  t.put("yt-dlp-A/yt-dlp");
  t.put("yt-dlp-B/yt-dlp");
  t.put("yt-dlp-B.new/yt-dlp");
  t.put("ffmpeg.old-12345");
  t.put("ffmpeg.new");
  t.put("ffmpeg.old-1/inside");  // a folder: the ".old-" rule deletes files only
  t.put("other-1.0/tool");       // a folder-form tool of another name is never swept
  // A link named like an engine folder is no folder: neither it nor what it points at is touched.
  t.put("../elsewhere/keep");
  // The link's name has the engine-folder form, yet the sweep leaves both the link and its target
  // alone.
  stdfs::create_directory_symlink(t.home / "elsewhere", t.dir() / "yt-dlp-link");

  cleanup_tool_leftovers(*t.state);
  EXPECT_FALSE(stdfs::exists(t.dir() / "yt-dlp-A"));
  EXPECT_FALSE(stdfs::exists(t.dir() / "yt-dlp-B.new"));
  EXPECT_TRUE(stdfs::exists(t.dir() / "yt-dlp-B" / "yt-dlp"));
  EXPECT_FALSE(stdfs::exists(t.dir() / "ffmpeg.old-12345"));
  EXPECT_TRUE(stdfs::exists(t.dir() / "ffmpeg.new"));
  EXPECT_TRUE(stdfs::exists(t.dir() / "ffmpeg.old-1" / "inside"));
  EXPECT_TRUE(stdfs::exists(t.dir() / "other-1.0" / "tool"));
  EXPECT_TRUE(stdfs::exists(t.home / "elsewhere" / "keep"));
  EXPECT_TRUE(stdfs::is_symlink(t.dir() / "yt-dlp-link"));
}

TEST(CleanupTest, AnEngineFolderARunningChildWasStartedFromStays) {
  ToolsFolder t;
  t.put("tools.json", R"({"yt-dlp.dir": "yt-dlp-B"})");
  // The script keeps its process alive for 30 seconds, long enough for the first sweep to run
  // while it does.
  t.put("yt-dlp-A/yt-dlp", "#!/bin/sh\nexec sleep 30\n");
  ::chmod((t.dir() / "yt-dlp-A" / "yt-dlp").c_str(), 0755);
  platform::os::Command engine;
  engine.program = t.dir() / "yt-dlp-A" / "yt-dlp";
  // The child is started from the engine in yt-dlp-A, a folder that tools.json does not name.
  auto child = platform::os::spawn(engine);
  ASSERT_TRUE(child) << child.error();

  cleanup_tool_leftovers(*t.state);
  EXPECT_TRUE(stdfs::exists(t.dir() / "yt-dlp-A" / "yt-dlp")) << "in use";

  // Killing and reaping the child leaves no process started from yt-dlp-A, so the next sweep
  // removes it.
  platform::os::kill_tree(child->pid());
  (void)child->wait();
  cleanup_tool_leftovers(*t.state);
  EXPECT_FALSE(stdfs::exists(t.dir() / "yt-dlp-A")) << "free again";
}

}  // namespace
}  // namespace kivo::tools
