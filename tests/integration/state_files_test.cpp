// settings.json, jobs.json, follows.json, tools.json and extensions.json of any kind, as the program meets them at
// start-up: whatever is not a regular file of sane size that reads as what it should hold is kept
// aside and the program starts with defaults; saves never write through a planted link, pass a
// temporary name that is taken, and a save that fails is answered with its error; a damaged
// settings.json leaves the autostart entry alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "support/program.h"
#include "support/resident.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo {
namespace {

using testing::eventually;
using testing::Program;
using testing::resident_kib;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A job that waits for a time far ahead, so that no download starts.
constexpr const char* kScheduledAdd =
    R"({"items":[{"url":"https://127.0.0.1:9/v","kind":"video","quality":"best","format":"mp4","startAt":32503680000000}]})";

class StateFilesTest : public ::testing::Test {
 protected:
  TempDir home;
  std::filesystem::path data = home / ".local/share/net.kivo.dizadidoru";
};

TEST_F(StateFilesTest, AnythingButASaneRegularFileIsKeptAsideAndTheProgramStartsWithDefaults) {
  struct Kind {
    const char* name;
    void (*make)(const std::filesystem::path& file);
  };
  const Kind kinds[] = {
      {"a folder", [](const std::filesystem::path& f) { std::filesystem::create_directories(f / "inside"); }},
      {"a FIFO", [](const std::filesystem::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }},
      {"a link to /dev/zero", [](const std::filesystem::path& f) { std::filesystem::create_symlink("/dev/zero", f); }},
      {"a link to a good file",
       [](const std::filesystem::path& f) {
         write_file(f.parent_path() / "elsewhere.json", "[]");
         std::filesystem::create_symlink(f.parent_path() / "elsewhere.json", f);
       }},
      {"bad JSON", [](const std::filesystem::path& f) { write_file(f, "[{\"id\":"); }},
      {"200 MB of junk (sparse)",
       [](const std::filesystem::path& f) {
         int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "[{", 2), 2);
         ASSERT_EQ(::ftruncate(fd, 200LL << 20), 0);
         ::close(fd);
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    TempDir sandbox;
    const auto dir = sandbox / ".local/share/net.kivo.dizadidoru";
    std::filesystem::create_directories(dir);
    const std::filesystem::path files[] = {dir / "settings.json", dir / "jobs.json", dir / "follows.json",
                                           dir / "bin" / "tools.json", dir / "extensions.json"};
    std::filesystem::create_directories(dir / "bin");
    for (const auto& file : files) kind.make(file);

    const auto started = std::chrono::steady_clock::now();
    Program program(sandbox.path());
    auto state = program.invoke("get_state");
    const auto answered = std::chrono::steady_clock::now() - started;
    const long kib = resident_kib(program.child().pid());
    std::printf("[ figures  ] %s: first answer after %lld ms, resident %ld KiB\n", kind.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()), kib);

    ASSERT_EQ(state["ok"], true) << state.dump();
    EXPECT_TRUE(state["value"]["jobs"].empty());
    EXPECT_EQ(state["value"]["settings"]["downloadDir"],
              (sandbox / "Downloads" / "KIVO Video Dizadidoru").string());
    EXPECT_EQ(program.invoke("follow_list")["value"], json::Value::array());
    for (const auto& file : files) {
      bool aside = false;
      for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        aside = aside || entry.path().filename().string().starts_with(file.filename().string() + ".bad-");
      EXPECT_TRUE(aside) << file.filename() << " is kept aside";
    }
    // The next save of each writes a fresh regular file in its place.
    ASSERT_EQ(program.invoke("save_settings", R"({"settings":{"maxConcurrent":2}})")["ok"], true);
    ASSERT_EQ(program.invoke("follow_remove", R"({"id":"nobody"})")["ok"], true);
    ASSERT_EQ(program.invoke("add_downloads", kScheduledAdd)["ok"], true);
    for (const auto& file : {files[0], files[1], files[2]}) {
      EXPECT_TRUE(eventually([&] {
        struct stat st {};
        return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      })) << file.filename();
    }
  }
}

TEST_F(StateFilesTest, ATemporaryNameTakenByAFolderNeitherBlocksASaveNorIsAnsweredFalsely) {
  std::filesystem::create_directories(data / "bin");
  for (const char* name : {"settings.json.tmp", "jobs.json.tmp", "follows.json.tmp", "jobs.journal.tmp"})
    std::filesystem::create_directories(data / name / "inside");
  Program program(home.path());
  ASSERT_EQ(program.invoke("save_settings", R"({"settings":{"maxConcurrent":5}})")["ok"], true);
  EXPECT_NE(read_file(data / "settings.json").find("\"maxConcurrent\": 5"), std::string::npos);
  ASSERT_EQ(program.invoke("follow_remove", R"({"id":"nobody"})")["ok"], true);
  EXPECT_EQ(read_file(data / "follows.json"), "[]");
  auto added = program.invoke("add_downloads", kScheduledAdd);
  ASSERT_EQ(added["ok"], true) << added.dump();
  const auto id = added["value"][0].get<std::string>();
  EXPECT_TRUE(eventually([&] { return read_file(data / "jobs.json").find(id) != std::string::npos; }));

  // A file that cannot be replaced at all (a folder at its own name): the command answers why.
  for (const char* name : {"settings.json", "follows.json", "jobs.journal"}) {
    std::filesystem::remove_all(data / name);
    std::filesystem::create_directories(data / name / "inside");
  }
  auto settings = program.invoke("save_settings", R"({"settings":{"maxConcurrent":3}})");
  EXPECT_EQ(settings["ok"], false);
  EXPECT_TRUE(settings["error"].get<std::string>().starts_with("Could not save the settings: ")) << settings.dump();
  auto follows = program.invoke("follow_remove", R"({"id":"nobody"})");
  EXPECT_EQ(follows["ok"], false);
  EXPECT_TRUE(follows["error"].get<std::string>().starts_with("Could not save the followed channels: "))
      << follows.dump();
  auto jobs = program.invoke("add_downloads", kScheduledAdd);
  EXPECT_EQ(jobs["ok"], false);
  EXPECT_TRUE(jobs["error"].get<std::string>().starts_with("Could not save the download list: ")) << jobs.dump();
  EXPECT_EQ(program.invoke("get_state")["value"]["jobs"].size(), 1u) << "an add that was refused is not listed";
}

TEST_F(StateFilesTest, ALinkPlantedAtTheTemporaryNameNeverRedirectsASave) {
  const auto victim = home / "victim.txt";
  write_file(victim, "precious");
  std::filesystem::create_directories(data);
  std::filesystem::create_symlink(victim, data / "settings.json.tmp");
  std::filesystem::create_symlink(victim, data / "jobs.json.tmp");

  Program program(home.path());
  ASSERT_EQ(program.invoke("save_settings", R"({"settings":{"maxConcurrent":5}})")["ok"], true);
  auto added = program.invoke(
      "add_downloads", R"({"items":[{"url":"https://127.0.0.1:9/v","kind":"video","quality":"best","format":"mp4","startAt":32503680000000}]})");
  ASSERT_EQ(added["ok"], true) << added.dump();

  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_NE(read_file(data / "settings.json").find("\"maxConcurrent\": 5"), std::string::npos);
  // jobs.json is written by the saver soon after the change.
  const auto id = added["value"][0].get<std::string>();
  EXPECT_TRUE(eventually([&] { return read_file(data / "jobs.json").find(id) != std::string::npos; }));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(data / "settings.json"));
}

TEST_F(StateFilesTest, OnlyAFirstStartTurnsAutostartOn) {
  struct Case {
    const char* name;
    const char* settings;  // nothing: no settings.json
    bool entry_after;
  };
  const Case cases[] = {
      {"first start", nullptr, true},
      {"damaged settings, autostart turned off", "{\"autostartInitialized\":tru", false},
      {"settings of another kind, autostart turned off", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir sandbox;
    const auto dir = sandbox / ".local/share/net.kivo.dizadidoru";
    std::filesystem::create_directories(dir);
    if (c.settings && *c.settings) write_file(dir / "settings.json", c.settings);
    if (c.settings && !*c.settings) std::filesystem::create_directories(dir / "settings.json");
    Program program(sandbox.path());
    EXPECT_EQ(program.invoke("get_state")["ok"], true);
    EXPECT_EQ(std::filesystem::exists(sandbox / ".config/autostart/net.kivo.dizadidoru.desktop"), c.entry_after);
    EXPECT_EQ(program.invoke("get_autostart")["value"], c.entry_after);
  }
}

}  // namespace
}  // namespace kivo
