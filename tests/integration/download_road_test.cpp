// The road of a download through the whole program, with the fake engine: adding, the parallel
// limit, progress events, sorting into category folders and the end of a busy period.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>

#include "support/event_stream.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

using testing::EventStream;
using testing::Program;
using testing::TempDir;
using testing::write_file;

// Fixture for one download run: it links the fake engine into the data folder's bin as yt-dlp,
// writes the scenario the fake plays for every job, points the fake at it through
// KIVO_FAKE_SCENARIO and writes settings before the program starts.
class DownloadRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto bin = data / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(std::filesystem::path(KIVO_TEST_DIR) / "fakes" / "fake_engine.py", bin / "yt-dlp");
    // A song of 1000 bytes, in two progress steps with a pause between them.
    write_file(scenario, R"([
      {"out": "[qtltitle] Song"},
      {"out": "[qtlfmt] 251|1000"},
      {"out": "[qtl] downloading|400|1000|NA|2000|3"},
      {"sleep": 0.5},
      {"write_file": "Song.MP3", "bytes": 1000},
      {"out": "[qtl] finished|1000|1000|NA|NA|NA"},
      {"out": "[qtlpp] started|ExtractAudio"},
      {"out": "[qtlfile] {dir}/Song.MP3"}
    ])");
    ::setenv("KIVO_FAKE_SCENARIO", scenario.c_str(), 1);
    // maxConcurrent 2 is the limit the test measures as most_at_work, and afterDone "sleep" is the
    // text every all-done event must carry.
    write_file(data / "settings.json",
               R"({"maxConcurrent":2,"turbo":false,"afterDone":"sleep","autostartInitialized":true})");
  }
  // The scenario variable is set for the whole test process, so it is unset here to keep it from
  // reaching later tests.
  void TearDown() override { ::unsetenv("KIVO_FAKE_SCENARIO"); }

  TempDir home;
  std::filesystem::path data = home / ".local/share/net.kivo.dizadidoru";
  std::filesystem::path scenario = home / "scenario.json";
};

// All five jobs play the same scenario, so each one writes Song.MP3. The program must number the
// clashing names (1) to (4), keeping the extension's case.
TEST_F(DownloadRoadTest, FiveSongsTwoAtATimeIntoTheMusicFolder) {
  Program program(home.path());
  // The stream is opened before anything is added, so no job event can go out before the reader is
  // there.
  EventStream stream(program.base(), program.token());

  std::string items;
  for (int i = 0; i < 5; ++i)
    items += std::string(i ? "," : "") + R"({"url":"http://127.0.0.1:9/song)" + std::to_string(i) +
             R"(","kind":"audio","quality":"best","format":"mp3"})";
  auto added = program.invoke("add_downloads", R"({"items":[)" + items + "]}");
  ASSERT_EQ(added["ok"], true) << added.dump();
  ASSERT_EQ(added["value"].size(), 5u);

  // The predicate scans everything seen so far, so the wait ends once the single all-done event of
  // the busy period has arrived.
  auto all_done = [](const std::vector<testing::StreamedEvent>& events) {
    for (const auto& e : events)
      if (e.name == "all-done") return true;
    return false;
  };
  ASSERT_TRUE(stream.wait_for_events(all_done, testing::kStateDeadline));

  // Never more than two jobs at work at once; every job went through its stages.
  std::map<std::string, std::string> status;
  std::set<std::string> stages;
  std::size_t most_at_work = 0;
  int all_done_count = 0;
  // Replays the events in order, keeping each job's latest status and counting running or
  // processing jobs after every event. For example, running A, running B, done A, running C gives
  // counts 1, 2, 1, 2, so the most is 2.
  for (const auto& e : stream.events()) {
    if (e.name == "all-done") {
      ++all_done_count;
      EXPECT_EQ(e.data, "sleep");
      continue;
    }
    if (e.name != "job") continue;
    status[e.data["id"]] = e.data["status"];
    stages.insert(e.data["stage"].get<std::string>());
    std::size_t at_work = 0;
    for (const auto& [id, s] : status) at_work += (s == "running" || s == "processing");
    most_at_work = std::max(most_at_work, at_work);
  }
  // Exactly 2 shows both that the limit was reached and that it was never passed.
  EXPECT_EQ(most_at_work, 2u);
  // One all-done for the whole batch, not one per finished job.
  EXPECT_EQ(all_done_count, 1);
  for (const char* stage : {"Starting…", "Downloading audio", "Converting to mp3", "Saving…"})
    EXPECT_TRUE(stages.count(stage)) << stage;

  const auto music = home / "Downloads" / "KIVO Video Dizadidoru" / "Music";
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(music)) files.insert(entry.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"Song.MP3", "Song (1).MP3", "Song (2).MP3", "Song (3).MP3", "Song (4).MP3"}));

  const auto state = program.invoke("get_state");
  ASSERT_EQ(state["value"]["jobs"].size(), 5u);
  for (const auto& job : state["value"]["jobs"]) {
    EXPECT_EQ(job["status"], "done");
    EXPECT_EQ(job["title"], "Song");
    EXPECT_EQ(job["total"], 1000);
    // The last progress line reports 1000 of 1000 bytes, so every job ends at 100 percent.
    EXPECT_EQ(job["progress"], 100.0);
  }
  // The temporary work folder beside the category folders is gone once all jobs are done.
  EXPECT_FALSE(std::filesystem::exists(home / "Downloads" / "KIVO Video Dizadidoru" / ".kivo-temp"));
}

}  // namespace
}  // namespace kivo
