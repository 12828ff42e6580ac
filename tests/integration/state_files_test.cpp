// settings.json, jobs.json, follows.json, tools.json and extensions.json of any kind, as the program meets them at
// start-up: whatever is not a regular file of sane size that reads as what it should hold is kept
// aside and the program starts with defaults; saves never write through a planted link, pass a
// temporary name that is taken, and a save that fails is answered with its error; a damaged
// settings.json leaves the autostart entry alone. The data folder and every state file in it are
// the user's alone, whatever the umask. While the program runs, a state file that another program
// leaves as the next start would not read it is written again, one written by hand stays, and one
// whose write a full disk refused is written once space returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_update.h"
#include "bridge/extension_seen.h"
#include "bridge/pairing.h"
#include "convert/convert_log.h"
#include "follow/store.h"
#include "settings/settings.h"
#include "support/mounts.h"
#include "support/program.h"
#include "support/queue_world.h"
#include "support/resident.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "tools/tools_state.h"
#include "workers/analysis.h"

namespace kivo {
namespace {

using testing::as_an_account;
using testing::eventually;
using testing::Program;
using testing::resident_kib;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::mode_of;
using testing::ScopedUmask;
using testing::unreadable_by_owner;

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

  // A file that cannot be replaced at all (a folder at its own name): the command answers why. The
  // program writes a state file again when it finds none at its name: until the folder has it.
  for (const char* name : {"settings.json", "follows.json", "jobs.journal"}) {
    for (std::error_code ec;; ec.clear()) {
      std::filesystem::remove_all(data / name);
      if (std::filesystem::create_directories(data / name / "inside", ec), !ec) break;
    }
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

// Links in the download list carry tokens: another account that may enter the home folder must
// read nothing of the program's. A new data folder is made 0700 and one that is open is closed at
// start; the files written at a first start and by the first commands are 0600, the journal that
// was open too.
TEST_F(StateFilesTest, TheDataFolderIsTheUsersAloneNewOrOpenBefore) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(existing ? "an open data folder" : "a new data folder") + ", umask " +
                   std::to_string(mask));
      TempDir sandbox;
      const auto dir = sandbox / ".local/share/net.kivo.dizadidoru";
      ScopedUmask umask(mask);
      if (existing) {
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms(0755));
        write_file(dir / "jobs.journal", "");
        std::filesystem::permissions(dir / "jobs.journal", std::filesystem::perms(0644));
      }
      Program program(sandbox.path());
      EXPECT_EQ(mode_of(dir), 0700u);
      ASSERT_EQ(program.invoke("save_settings", R"({"settings":{"maxConcurrent":2}})")["ok"], true);
      ASSERT_EQ(program.invoke("follow_remove", R"({"id":"nobody"})")["ok"], true);
      ASSERT_EQ(program.invoke("add_downloads", kScheduledAdd)["ok"], true);
      EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "jobs.json"); }));
      for (const char* name : {"settings.json", "follows.json", "jobs.journal", "jobs.json"})
        EXPECT_EQ(mode_of(dir / name), 0600u) << name;
    }
  }
}

// Two scheduled adds, their ids: the first goes to jobs.json (the first write of a new list), the
// second stays in the journal.
std::vector<std::string> add_two(Program& program, const std::filesystem::path& data) {
  std::vector<std::string> added;
  for (int i = 0; i < 2; ++i) {
    auto add = program.invoke("add_downloads", kScheduledAdd);
    EXPECT_EQ(add["ok"], true) << add.dump();
    if (add["ok"] != true) break;
    added.push_back(add["value"][0].get<std::string>());
    if (i == 0) {
      EXPECT_TRUE(eventually([&] { return std::filesystem::exists(data / "jobs.json"); }));
    }
  }
  return added;
}

// An account whose umask takes the owner's own bits: every file and folder the program makes in
// its data folder is still 0600 and 0700, and the next start reads each back (settings, the list
// from jobs.json and its journal, the followed channels, the extension's key and its copy). What
// it writes outside it (the autostart entry, the link scheme's handler and icon, mimeapps.list)
// follows the umask's other bits, but its owner can read it: autostart, turned on at the first
// start, is still on at the second.
TEST_F(StateFilesTest, UnderAnyUmaskTheNextStartReadsEveryStateFileBack) {
  for (const mode_t mask : {mode_t{0277}, mode_t{0477}}) {
    SCOPED_TRACE("umask 0" + std::to_string(mask >> 6) + std::to_string((mask >> 3) & 7) + std::to_string(mask & 7));
    TempDir sandbox;
    const auto program_file = as_an_account(sandbox);
    const auto dir = sandbox / ".local/share/net.kivo.dizadidoru";
    std::filesystem::create_directories(dir / "extension");  // the extension once given to a browser
    follow::Follow channel{.id = "f1", .url = "https://127.0.0.1:9/c", .name = "Channel", .kind = "video"};
    write_file(dir / "follows.json", follow::follows_json({channel}));
    ScopedUmask umask(mask);
    std::string key;
    std::vector<std::string> added;
    {
      Program program(sandbox.path(), {}, {}, program_file);
      ASSERT_EQ(program.invoke("save_settings", R"({"settings":{"maxConcurrent":5}})")["ok"], true);
      ASSERT_EQ(program.invoke("follow_remove", R"({"id":"nobody"})")["ok"], true);
      added = add_two(program, dir);
      key = read_file(dir / "extension.key");
      EXPECT_EQ(program.invoke("get_autostart")["value"], true);
      program.kill_and_wait();
    }
    EXPECT_EQ(unreadable_by_owner(sandbox.path()), std::vector<std::string>{});
    for (const char* name : {".config/autostart/net.kivo.dizadidoru.desktop",
                             ".local/share/applications/net.kivo.dizadidoru.desktop", ".config/mimeapps.list"})
      EXPECT_EQ(mode_of(sandbox / name), 0600u) << name;
    EXPECT_EQ(mode_of(dir), 0700u);
    for (const char* name : {"settings.json", "follows.json", "jobs.json", "jobs.journal", "extension.key"})
      EXPECT_EQ(mode_of(dir / name), 0600u) << name;
    std::size_t copied = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "extension")) {
      EXPECT_EQ(mode_of(e.path()), e.is_directory() ? 0700u : 0600u) << e.path();
      ++copied;
    }
    EXPECT_GT(copied, 1u) << "the extension's copy was written";
    EXPECT_EQ(mode_of(dir / "extension"), 0700u);

    Program again(sandbox.path(), {}, {}, program_file);
    auto state = again.invoke("get_state");
    ASSERT_EQ(state["ok"], true) << state.dump();
    EXPECT_EQ(state["value"]["settings"]["maxConcurrent"], 5);
    std::vector<std::string> listed;
    for (const auto& j : state["value"]["jobs"]) listed.push_back(j["id"].get<std::string>());
    EXPECT_EQ(listed, added);
    const auto follow_list = again.invoke("follow_list");
    std::vector<std::string> follows;
    for (const auto& f : follow_list["value"]) follows.push_back(f["id"].get<std::string>());
    EXPECT_EQ(follows, std::vector<std::string>{"f1"});
    EXPECT_EQ(read_file(dir / "extension.key"), key) << "the key the extension holds stays";
    EXPECT_EQ(again.invoke("get_autostart")["value"], true) << "as at the first start";
    for (const auto& e : std::filesystem::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".bad-"), std::string::npos) << e.path() << " was kept aside";
  }
}

// The user's mimeapps.list through a start that makes the program the handler of diziri:// links:
// one that can be read gets the program's line and keeps every other one, its mode, and a link
// that stands at its name; one that cannot be read (left root's by a tool run with sudo, or by an
// odd umask) is left as it is, bytes and mode, and the start goes on.
TEST_F(StateFilesTest, TheUsersMimeappsListKeepsWhatItHeldAndItsMode) {
  const std::string theirs = "[Default Applications]\ntext/html=firefox.desktop;\n\n[Added Associations]\nimage/png=eog.desktop;\n";
  const std::string with_ours =
      "[Default Applications]\ntext/html=firefox.desktop;\nx-scheme-handler/diziri=net.kivo.dizadidoru.desktop;\n\n"
      "[Added Associations]\nimage/png=eog.desktop;\n";
  struct Case {
    const char* name;
    mode_t mode;
    bool linked;        // mimeapps.list is a link to the file, kept among the user's dotfiles
    bool ours_added;    // else left as it was
  };
  const Case cases[] = {
      {"readable", 0640, false, true},
      {"a link to a readable file", 0644, true, true},
      {"write-only", 0200, false, false},
      {"a link to a write-only file", 0200, true, false},
      {"no permissions at all", 0000, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir sandbox;
    const auto program_file = as_an_account(sandbox);
    const auto list = sandbox / ".config/mimeapps.list";
    const auto file = c.linked ? sandbox / "dotfiles/mimeapps.list" : list;
    write_file(file, theirs);
    std::filesystem::permissions(file, std::filesystem::perms(c.mode));
    if (c.linked) {
      std::filesystem::create_directories(list.parent_path());
      std::filesystem::create_symlink(file, list);
    }
    {
      Program program(sandbox.path(), {}, {}, program_file);
      EXPECT_EQ(program.invoke("get_state")["ok"], true);
      EXPECT_TRUE(std::filesystem::exists(sandbox / ".local/share/applications/net.kivo.dizadidoru.desktop"))
          << "the handler is there";
    }
    EXPECT_EQ(read_file(file), c.ours_added ? with_ours : theirs);
    EXPECT_EQ(mode_of(file), c.mode);
    EXPECT_EQ(std::filesystem::is_symlink(list), c.linked);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
  }
}

// A data folder its owner made read-only stays so: the program starts and lists what it holds,
// closes it to the others, and refuses every change of the list ("Could not save the download
// list: ..."), of the settings and of the followed channels, leaving the files as they were, also
// the journal it could still have appended to, and its state as the files hold it, also after a
// new start.
TEST_F(StateFilesTest, ADataFolderMadeReadOnlyStaysSoAndRefusesChanges) {
  for (const mode_t mode : {mode_t{0500}, mode_t{0555}}) {
    SCOPED_TRACE("a data folder of mode 0" + std::to_string(mode >> 6) + std::to_string((mode >> 3) & 7) +
                 std::to_string(mode & 7));
    TempDir sandbox;
    const auto program_file = as_an_account(sandbox);
    const auto dir = sandbox / ".local/share/net.kivo.dizadidoru";
    follow::Follow channel{.id = "f1", .url = "https://127.0.0.1:9/c", .name = "Channel", .kind = "video"};
    write_file(dir / "follows.json", follow::follows_json({channel}));
    std::vector<std::string> added;
    {
      Program program(sandbox.path(), {}, {}, program_file);
      ASSERT_EQ(program.invoke("save_settings", R"({"settings":{"maxConcurrent":5}})")["ok"], true);
      added = add_two(program, dir);
      program.kill_and_wait();
    }
    ASSERT_NE(read_file(dir / "jobs.journal"), "") << "the journal holds the second add";
    std::filesystem::permissions(dir, std::filesystem::perms(mode));
    const std::string jobs = read_file(dir / "jobs.json"), journal = read_file(dir / "jobs.journal");

    Program program(sandbox.path(), {}, {}, program_file);
    auto state = program.invoke("get_state");
    ASSERT_EQ(state["ok"], true) << state.dump();
    std::vector<std::string> listed;
    for (const auto& j : state["value"]["jobs"]) listed.push_back(j["id"].get<std::string>());
    EXPECT_EQ(listed, added);
    auto add = program.invoke("add_downloads", kScheduledAdd);
    EXPECT_EQ(add["error"], "Could not save the download list: Permission denied") << add.dump();
    auto remove = program.invoke("remove", R"({"id":")" + added[0] + R"(","deleteFile":false})");
    EXPECT_EQ(remove["error"], "Could not save the download list: Permission denied") << remove.dump();
    EXPECT_EQ(program.invoke("get_state")["value"]["jobs"].size(), 2u);
    const std::string settings = read_file(dir / "settings.json"), follows = read_file(dir / "follows.json");
    auto saved = program.invoke("save_settings", R"({"settings":{"maxConcurrent":2}})");
    EXPECT_EQ(saved["error"], "Could not save the settings: Permission denied") << saved.dump();
    auto unfollowed = program.invoke("follow_remove", R"({"id":"f1"})");
    EXPECT_EQ(unfollowed["error"], "Could not save the followed channels: Permission denied") << unfollowed.dump();
    auto as_stored = [](Program& p) {
      EXPECT_EQ(p.invoke("get_state")["value"]["settings"]["maxConcurrent"], 5) << "the settings as stored";
      const auto list = p.invoke("follow_list")["value"];
      EXPECT_EQ(list.size(), 1u) << "the channel still followed";
    };
    as_stored(program);
    program.kill_and_wait();
    EXPECT_EQ(mode_of(dir), 0500u);
    EXPECT_EQ(read_file(dir / "jobs.json"), jobs);
    EXPECT_EQ(read_file(dir / "jobs.journal"), journal);
    EXPECT_EQ(read_file(dir / "settings.json"), settings);
    EXPECT_EQ(read_file(dir / "follows.json"), follows);
    Program again(sandbox.path(), {}, {}, program_file);
    as_stored(again);
    again.kill_and_wait();
    std::filesystem::permissions(dir, std::filesystem::perms(0700));  // for the sandbox's removal
  }
}

// Another program makes the journal unreadable (mode 000) while the program runs: the handle the
// program holds would still append to it, but the next start could not read it. The next change,
// or within about a second the program on its own, begins a new journal in its place: a kill -9
// then loses none of the answered adds.
TEST_F(StateFilesTest, AJournalMadeUnreadableUnderTheProgramLosesNoAnsweredAdd) {
  for (const bool adds_after : {true, false}) {
    SCOPED_TRACE(adds_after ? "three adds after it" : "no change after it");
    TempDir sandbox;
    const auto program_file = as_an_account(sandbox);
    const auto dir = sandbox / ".local/share/net.kivo.dizadidoru";
    const auto journal = dir / "jobs.journal";
    std::vector<std::string> added;
    {
      Program program(sandbox.path(), {}, {}, program_file);
      added = add_two(program, dir);
      ASSERT_NE(read_file(journal), "") << "the journal holds the second add";
      std::filesystem::permissions(journal, std::filesystem::perms::none);
      if (adds_after) {
        for (int i = 0; i < 3; ++i) {
          auto add = program.invoke("add_downloads", kScheduledAdd);
          ASSERT_EQ(add["ok"], true) << add.dump();
          added.push_back(add["value"][0].get<std::string>());
        }
      } else {
        EXPECT_TRUE(eventually([&] { return mode_of(journal) == 0600u; })) << "a journal its owner can read";
      }
      program.kill_and_wait();
    }
    Program again(sandbox.path(), {}, {}, program_file);
    const auto state = again.invoke("get_state");
    std::vector<std::string> listed;
    for (const auto& j : state["value"]["jobs"]) listed.push_back(j["id"].get<std::string>());
    EXPECT_EQ(listed, added);
    EXPECT_TRUE(testing::kept_aside(journal).empty());
  }
}

// settings.json and follows.json emptied, replaced by what the next start would not read, deleted
// or made unreadable by another program while the program runs: each is written again within about
// a second with what the program holds, so that a kill -9 then loses neither the settings (the
// download folder above all) nor a followed channel.
TEST_F(StateFilesTest, SettingsAndFollowsChangedUnderTheProgramAreWrittenAgain) {
  struct Change {
    const char* name;
    void (*apply)(const std::filesystem::path& file);
  };
  const Change changes[] = {
      {"emptied", [](const std::filesystem::path& f) { std::filesystem::resize_file(f, 0); }},
      {"replaced by a file that is no JSON",
       [](const std::filesystem::path& f) {
         write_file(f.string() + ".other", "{\"downloadDir\":");
         std::filesystem::rename(f.string() + ".other", f);
       }},
      {"replaced by JSON that neither reads as",
       [](const std::filesystem::path& f) {
         write_file(f.string() + ".other", "\"a note\"");
         std::filesystem::rename(f.string() + ".other", f);
       }},
      {"written over in place with a value of the wrong type",
       [](const std::filesystem::path& f) { write_file(f, R"({"maxConcurrent":"seven"})"); }},
      {"deleted", [](const std::filesystem::path& f) { std::filesystem::remove(f); }},
      {"made unreadable",
       [](const std::filesystem::path& f) { std::filesystem::permissions(f, std::filesystem::perms::none); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    TempDir sandbox;
    const auto program_file = as_an_account(sandbox);
    const auto dir = sandbox / ".local/share/net.kivo.dizadidoru";
    const auto elsewhere = (sandbox / "Elsewhere").string();
    follow::Follow channel{.id = "f1", .url = "https://127.0.0.1:9/c", .name = "Channel", .kind = "video"};
    write_file(dir / "follows.json", follow::follows_json({channel}));
    {
      Program program(sandbox.path(), {}, {}, program_file);
      ASSERT_EQ(program.invoke("save_settings", R"({"settings":{"maxConcurrent":5,"downloadDir":")" + elsewhere +
                                                    R"("}})")["ok"],
                true);
      const std::string settings = read_file(dir / "settings.json"), follows = read_file(dir / "follows.json");
      for (const char* name : {"settings.json", "follows.json"}) change.apply(dir / name);
      EXPECT_TRUE(eventually([&] {
        return read_file(dir / "settings.json") == settings && read_file(dir / "follows.json") == follows &&
               mode_of(dir / "settings.json") == 0600u && mode_of(dir / "follows.json") == 0600u;
      })) << "both written again";
      program.kill_and_wait();
    }
    Program again(sandbox.path(), {}, {}, program_file);
    const auto settings = again.invoke("get_state")["value"]["settings"];
    EXPECT_EQ(settings["downloadDir"], elsewhere);
    EXPECT_EQ(settings["maxConcurrent"], 5);
    const auto follows = again.invoke("follow_list")["value"];
    ASSERT_EQ(follows.size(), 1u);
    EXPECT_EQ(follows[0]["id"], "f1");
    for (const char* name : {"settings.json", "follows.json"})
      EXPECT_TRUE(testing::kept_aside(dir / name).empty()) << name;
  }
}

// settings.json and follows.json written by hand while the program runs, as an editor saves (a new
// file renamed into place, or the file written over in place): a record the next start reads
// stays as written, beat after beat and through a quit, and the next start takes it. That beats
// went by is shown by jobs.json, removed and written again by the same beat, for at least three
// seconds.
TEST_F(StateFilesTest, SettingsAndFollowsWrittenByHandStayForTheNextStart) {
  struct Edit {
    const char* name;
    void (*write)(const std::filesystem::path& file, const std::string& text);
  };
  const Edit edits[] = {
      {"a new file renamed into place",
       [](const std::filesystem::path& f, const std::string& text) {
         write_file(f.string() + "~", text);
         std::filesystem::rename(f.string() + "~", f);
       }},
      {"written over in place", [](const std::filesystem::path& f, const std::string& text) { write_file(f, text); }},
  };
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.name);
    TempDir sandbox;
    const auto program_file = as_an_account(sandbox);
    const auto dir = sandbox / ".local/share/net.kivo.dizadidoru";
    const auto by_hand = (sandbox / "By hand").string();
    write_file(dir / "follows.json",
               follow::follows_json({{.id = "f1", .url = "https://127.0.0.1:9/c", .name = "Channel", .kind = "video"}}));
    const std::string follows = follow::follows_json(
        {{.id = "f7", .url = "https://127.0.0.1:9/other", .name = "Written by hand", .kind = "audio"}});
    std::string settings;
    {
      Program program(sandbox.path(), {}, {}, program_file);
      ASSERT_EQ(program.invoke("save_settings", R"({"settings":{"maxConcurrent":5}})")["ok"], true);
      ASSERT_EQ(program.invoke("add_downloads", kScheduledAdd)["ok"], true);
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "jobs.json"); }));
      auto edited = json::Ordered::parse(read_file(dir / "settings.json"));
      edited["downloadDir"] = by_hand;
      edited["maxConcurrent"] = 7;
      settings = edited.dump(2);
      edit.write(dir / "settings.json", settings);
      edit.write(dir / "follows.json", follows);
      const auto edited_at = std::chrono::steady_clock::now();
      do {
        std::filesystem::remove(dir / "jobs.json");
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "jobs.json"); })) << "a beat went by";
        EXPECT_EQ(read_file(dir / "settings.json"), settings);
        EXPECT_EQ(read_file(dir / "follows.json"), follows);
      } while (std::chrono::steady_clock::now() - edited_at < std::chrono::seconds(3));
      EXPECT_EQ(program.invoke("get_state")["value"]["settings"]["maxConcurrent"], 5) << "taken at the next start";
      program.invoke_raw("quit_app");  // the program may end before it answers
      EXPECT_EQ(program.child().wait().value_or(-1), 0);
    }
    EXPECT_EQ(read_file(dir / "settings.json"), settings);
    EXPECT_EQ(read_file(dir / "follows.json"), follows);
    Program again(sandbox.path(), {}, {}, program_file);
    const auto state = again.invoke("get_state")["value"]["settings"];
    EXPECT_EQ(state["downloadDir"], by_hand);
    EXPECT_EQ(state["maxConcurrent"], 7);
    const auto list = again.invoke("follow_list")["value"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], "f7");
    for (const char* name : {"settings.json", "follows.json"})
      EXPECT_TRUE(testing::kept_aside(dir / name).empty()) << name;
  }
}

// The names removed from a folder since the watch began (inotify), to see a refused write's
// temporary come and go.
class RemovedNames {
 public:
  explicit RemovedNames(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_DELETE) < 0) throw std::runtime_error("no inotify watch");
  }
  ~RemovedNames() { ::close(fd_); }
  RemovedNames(const RemovedNames&) = delete;
  RemovedNames& operator=(const RemovedNames&) = delete;

  // How often a name that begins with `prefix` was removed.
  std::size_t count(std::string_view prefix) {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len > 0) names_.emplace_back(event->name);
      }
    }
    return static_cast<std::size_t>(
        std::count_if(names_.begin(), names_.end(), [&](const std::string& n) { return n.starts_with(prefix); }));
  }

 private:
  int fd_;
  std::vector<std::string> names_;
};

// A state file taken from its name while the disk is full (moved aside on the same disk, so the
// disk stays full): the program's writes of it are refused, and once space returns it is written
// again within a few seconds with what the program holds, so that a kill -9 then starts the program
// with the user's settings, channels and list, not with defaults. The disk is a real tmpfs: it runs
// where the test has a user and mount namespace of its own (CTest runs it under `unshare -rm`).
TEST(StateFilesOnAFullDisk, AFileTakenAwayIsWrittenOnceSpaceReturnsAndSurvivesAKill) {
  if (!testing::may_mount()) GTEST_SKIP() << "mounts only in a user and mount namespace of its own (unshare -rm)";
  for (const char* name : {"settings.json", "follows.json", "jobs.json"}) {
    SCOPED_TRACE(name);
    TempDir sandbox;
    const auto dir = sandbox / ".local/share/net.kivo.dizadidoru";
    testing::SmallDisk disk(dir, "16m");
    ASSERT_EQ(disk.error(), "");
    const auto elsewhere = (sandbox / "Elsewhere").string();
    write_file(dir / "follows.json",
               follow::follows_json({{.id = "f1", .url = "https://127.0.0.1:9/c", .name = "Channel", .kind = "video"}}));
    std::vector<std::string> added;
    {
      Program program(sandbox.path());
      ASSERT_EQ(program.invoke("save_settings", R"({"settings":{"maxConcurrent":5,"downloadDir":")" + elsewhere +
                                                    R"("}})")["ok"],
                true);
      added = add_two(program, dir);
      ASSERT_EQ(added.size(), 2u);
      testing::fill_disk(dir / "filler");
      RemovedNames removed(dir);
      std::filesystem::rename(dir / name, dir / "moved-aside");
      // Once the program has found the name empty on its own beat: a write begun and refused, and
      // one more (the list's saver may have tried first, for a change still pending).
      ASSERT_TRUE(eventually([&] { return removed.count(std::string(name) + ".tmp") >= 2; }))
          << "writes of it began and were refused";
      EXPECT_FALSE(std::filesystem::exists(dir / name));
      std::filesystem::remove(dir / "filler");
      const auto freed = std::chrono::steady_clock::now();
      EXPECT_TRUE(eventually([&] { return std::filesystem::is_regular_file(dir / name); })) << "written again";
      std::printf("[ figures  ] %s written again %lld ms after space returned\n", name,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - freed)
                                             .count()));
      program.kill_and_wait();
    }
    Program again(sandbox.path());
    const auto state = again.invoke("get_state")["value"];
    EXPECT_EQ(state["settings"]["downloadDir"], elsewhere);
    EXPECT_EQ(state["settings"]["maxConcurrent"], 5);
    std::vector<std::string> listed;
    for (const auto& j : state["jobs"]) listed.push_back(j["id"].get<std::string>());
    EXPECT_EQ(listed, added);
    const auto follows = again.invoke("follow_list")["value"];
    ASSERT_EQ(follows.size(), 1u);
    EXPECT_EQ(follows[0]["id"], "f1");
    again.kill_and_wait();
  }
}

// Every state file the program writes, each by its own module, as the program writes it: 0600,
// whatever the umask (the temporary each passes through is the same file, made so from the start).
TEST(StateFileModes, EveryStateFileIsTheUsersAloneWhateverTheUmask) {
  struct Row {
    const char* file;  // in the data folder
    std::function<void(testing::QueueWorld&)> write;
  };
  const Row rows[] = {
      {"settings.json",
       [](testing::QueueWorld& w) { ASSERT_TRUE(settings::save_settings_file(settings::Settings{}, w.dir / "settings.json")); }},
      {"jobs.journal",
       [](testing::QueueWorld& w) {
         w.put(queue::Job{.id = "a", .url = "https://example.com/v?token=secret"});
         ASSERT_TRUE(queue::save_jobs(*w.m));
       }},
      {"jobs.json", [](testing::QueueWorld& w) { queue::flush_jobs(*w.m); }},
      {"follows.json",
       [](testing::QueueWorld& w) { ASSERT_TRUE(follow::save_follows(*follow::load_follows(w.dir.path()))); }},
      {"bin/tools.json",
       [](testing::QueueWorld& w) {
         std::filesystem::create_directories(w.dir / "bin");  // the tools folder, made by its setup
         auto tools = tools::new_tools_state(w.dir / "bin", "kivo-test/1", tools::MakerServer{"https://127.0.0.1:1"});
         ASSERT_TRUE(tools::set_tool_version(*tools, "ffmpeg", "7.0"));
       }},
      {"extensions.json",
       [](testing::QueueWorld& w) {
         ASSERT_TRUE(bridge::mark_extension_seen(*bridge::load_extension_seen(w.dir / "extensions.json"), "chrome"));
       }},
      {"resume-after-update.json",
       [](testing::QueueWorld& w) {
         app::AppState state;
         state.data_dir = w.dir.path();
         state.downloads = w.m;
         app::save_resume_list(state);
       }},
      {"extension.key", [](testing::QueueWorld& w) { ASSERT_TRUE(bridge::load_pairing_key(w.dir.path())); }},
      {"convert.log", [](testing::QueueWorld& w) { convert::append_convert_log(w.dir.path(), "a retry"); }},
      {"info/a.json",
       [](testing::QueueWorld& w) { ASSERT_TRUE(workers::write_analysis_file(w.dir.path(), "a.json", "{}")); }},
  };
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}, mode_t{0477}}) {
    ScopedUmask umask(mask);
    testing::QueueWorld w;
    for (const auto& row : rows) {
      row.write(w);
      EXPECT_EQ(mode_of(w.dir / row.file), 0600u) << row.file << ", umask " << std::oct << mask;
    }
  }
}

}  // namespace
}  // namespace kivo
