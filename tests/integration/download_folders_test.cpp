// Download folders are absolute: a relative one (or one starting with "~") would resolve against
// whatever folder the program was started from, so it counts as not given, in the settings and
// in new jobs, and nothing is opened or deleted through a relative path.
#include <gtest/gtest.h>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

using testing::Program;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class DownloadFoldersTest : public ::testing::Test {
 protected:
  TempDir home;
  TempDir elsewhere;  // the folder the program is started from
  std::filesystem::path data = home / ".local/share/net.kivo.dizadidoru";
  std::string default_dir = (home / "Downloads" / "KIVO Video Dizadidoru").string();
};

TEST_F(DownloadFoldersTest, AFolderThatIsNotAbsoluteCountsAsNotGiven) {
  struct Case {
    std::string folder;
    bool kept;
  };
  const Case cases[] = {
      {"Downloads", false}, {"./Videos", false},    {"../up", false},  {"~", false},
      {"~/Videos", false},  {"Videos/Sub/", false}, {"   ", false},   {(elsewhere / "mine").string(), true},
  };
  Program program(home.path(), {}, {}, KIVO_PROGRAM, elsewhere.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // In the settings: the folder before stays (the default one here).
    auto saved = program.invoke("save_settings", R"({"settings":{"downloadDir":")" + c.folder + R"("}})");
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_EQ(saved["value"]["downloadDir"], c.kept ? c.folder : default_dir);
    ASSERT_EQ(program.invoke("save_settings", R"({"settings":{"downloadDir":")" + default_dir + R"("}})")["ok"], true);

    // In a new job: the settings' folder takes its place.
    auto added = program.invoke("add_downloads", R"({"items":[{"url":"https://127.0.0.1:9/v","kind":"video",)"
                                                 R"("quality":"best","format":"mp4","startAt":32503680000000,"dir":")" +
                                                     c.folder + R"("}]})");
    ASSERT_EQ(added["ok"], true) << added.dump();
    const auto id = added["value"][0].get<std::string>();
    for (const auto& job : program.invoke("get_state")["value"]["jobs"])
      if (job["id"] == id) {
        EXPECT_EQ(job["dir"], c.kept ? c.folder : default_dir);
      }
  }
  // settings.json with a relative folder (an older or edited file) starts with the default one.
  program.kill_and_wait();
  write_file(data / "settings.json", R"({"downloadDir":"Downloads","autostartInitialized":true})");
  Program again(home.path(), {}, {}, KIVO_PROGRAM, elsewhere.path());
  EXPECT_EQ(again.invoke("get_state")["value"]["settings"]["downloadDir"], default_dir);
}

TEST_F(DownloadFoldersTest, NothingIsOpenedOrDeletedThroughARelativePath) {
  write_file(elsewhere / "clip.mp4", "an unrelated file");
  write_file(data / "jobs.json",
             R"([{"id":"j1","url":"https://a.test/v","status":"done","dir":".","file":"clip.mp4"},)"
             R"({"id":"j2","url":"https://a.test/w","status":"done","dir":".","file":"./clip.mp4"}])");
  write_file(data / "settings.json", R"({"autostartInitialized":true})");
  Program program(home.path(), {}, {}, KIVO_PROGRAM, elsewhere.path());
  for (const char* id : {"j1", "j2"}) {
    SCOPED_TRACE(id);
    const std::string args = std::string(R"({"id":")") + id + R"("})";
    EXPECT_EQ(program.invoke("open_file", args)["error"], "The file was moved or deleted.");
    EXPECT_EQ(program.invoke("play_file", args)["error"], "The file was moved or deleted.");
    EXPECT_EQ(program.invoke("remove", std::string(R"({"id":")") + id + R"(","deleteFile":true})")["ok"], true);
  }
  EXPECT_TRUE(program.invoke("get_state")["value"]["jobs"].empty());
  EXPECT_EQ(read_file(elsewhere / "clip.mp4"), "an unrelated file");
}

}  // namespace
}  // namespace kivo
