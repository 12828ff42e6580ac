// Following channels through the whole program (web shell) with the stand-in engine: follow a
// channel, see it listed, have its new videos queued and downloaded into its own folder, see a
// failing channel's error, stop following.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "follow/store.h"
#include "support/env.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo {
namespace {

using json::Value;
using testing::Program;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

Value entries(int from, int to) {  // newest first
  Value list = Value::array();
  // Counts down so the list is newest first: entries(1, 3) gives v3, v2, v1, the order the
  // follow's "seen" list is expected to keep.
  for (int i = to; i >= from; --i) list.push_back({{"id", "v" + std::to_string(i)}, {"title", "Video " + std::to_string(i)}});
  return list;
}

class FollowProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data / "bin");
    // Places the fake engine script under the name yt-dlp in the data folder's bin.
    std::filesystem::create_symlink(std::filesystem::path(KIVO_TEST_DIR) / "fakes" / "fake_engine.py", data / "bin" / "yt-dlp");
    // Every queued video downloads as a small file named after nothing but its job.
    write_file(home / "scenario.json", R"([
      {"out": "[qtltitle] Clip"},
      {"write_file": "Clip.mp4", "bytes": 100},
      {"out": "[qtl] finished|100|100|NA|NA|NA"},
      {"out": "[qtlfile] {dir}/Clip.mp4"}
    ])");
    env.set("KIVO_FAKE_SCENARIO", (home / "scenario.json").string());
    // Only the path is given here; channels.json is written by each test through channels().
    env.set("KIVO_FAKE_CHANNELS", (home / "channels.json").string());
    write_file(data / "settings.json", R"({"turbo":false,"autostartInitialized":true})");
  }
  // Rewrites the channel map the fake engine reads, so a later call replaces the earlier one: the
  // second call below drops Other altogether.
  void channels(const Value& map) { write_file(home / "channels.json", map.dump()); }
  // Fails the test without stopping it when the answer's "ok" is not true, naming the call and the
  // whole answer, and returns only the answer's "value".
  Value ok(Program& p, const std::string& name, const Value& args = Value::object()) {
    auto answer = p.invoke(name, args.dump());
    EXPECT_EQ(answer["ok"], true) << name << " " << answer.dump();
    return answer["value"];
  }

  TempDir home;
  std::filesystem::path data = home / ".local/share/net.kivo.dizadidoru";
  ScopedEnv env;
};

TEST_F(FollowProgramTest, FollowListCheckFailAndStop) {
  const std::string chan = "https://www.youtube.com/@Chan/videos";
  const std::string other = "https://www.youtube.com/@Other/videos";
  channels({{chan, {{"name", "Chan"}, {"entries", entries(1, 3)}}}, {other, {{"name", "Other"}, {"entries", entries(1, 1)}}}});
  Program program(home.path());
  EXPECT_EQ(ok(program, "follow_list"), Value::array());

  const Value added = ok(program, "follow_add", {{"url", "https://www.youtube.com/@Chan"}, {"kind", "video"}});
  // Compares the exact text, so key order matters; the id and the two times vary per run and are
  // copied from the follow_add answer.
  EXPECT_EQ(program.invoke_raw("follow_list"),
            R"({"ok":true,"value":[{"id":")" + added["id"].get<std::string>() +
                R"(","url":"https://www.youtube.com/@Chan","name":"Chan","kind":"video","seen":["v3","v2","v1"],)"
                R"("added":)" + std::to_string(added["added"].get<std::int64_t>()) +
                R"(,"lastCheck":)" + std::to_string(added["lastCheck"].get<std::int64_t>()) +
                R"(,"lastNew":0,"downloaded":0,"error":""}]})");
  // Another case in the handle and a trailing slash still count as the same channel, and another
  // kind does not make it a new follow.
  auto again = program.invoke("follow_add", Value{{"url", "https://www.youtube.com/@chan/"}, {"kind", "audio"}}.dump());
  EXPECT_EQ(again["error"], "You already follow this channel.");
  ok(program, "follow_add", {{"url", "https://www.youtube.com/@Other"}, {"kind", "audio"}});

  // Two new videos on Chan; Other cannot be read any more.
  channels({{chan, {{"name", "Chan"}, {"entries", entries(1, 5)}}}});
  // Chan now lists v1 to v5 and v1 to v3 were seen at follow, so v4 and v5 are new: 2.
  EXPECT_EQ(ok(program, "follow_check"), 2);
  const Value jobs = ok(program, "get_state")["jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  // Jobs are queued oldest first, the reverse of the channel's newest-first list.
  EXPECT_EQ(jobs[0]["title"], "Video 4");
  EXPECT_EQ(jobs[1]["title"], "Video 5");
  EXPECT_EQ(jobs[0]["playlist"], "Chan");

  const Value listed = ok(program, "follow_list");
  EXPECT_EQ(listed[0]["downloaded"], 2);
  EXPECT_EQ(listed[0]["error"], "");
  EXPECT_EQ(listed[1]["error"], "[generic] Unable to download webpage: HTTP Error 404: Not Found");

  // Both land in the follow's own folder.
  const auto folder = home / "Downloads" / "KIVO Video Dizadidoru" / "Videos" / "Chan";
  EXPECT_TRUE(testing::eventually([&] {
    std::error_code ec;
    // Every job writes Clip.mp4, so the second download into the same folder is expected as "Clip
    // (1).mp4".
    return std::filesystem::exists(folder / "Clip.mp4", ec) && std::filesystem::exists(folder / "Clip (1).mp4", ec);
  }));

  EXPECT_EQ(ok(program, "follow_remove", {{"id", listed[1]["id"]}}), nullptr);
  // An unknown id is not an error: the answer is still ok with null.
  EXPECT_EQ(ok(program, "follow_remove", {{"id", "nobody"}}), nullptr);
  // Reads the file the program saved, so the removal is checked on disk and not only in memory.
  const auto saved = follow::parse_follows_json(read_file(data / "follows.json")).value();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].name, "Chan");
  EXPECT_EQ(ok(program, "follow_list").size(), 1u);
}

}  // namespace
}  // namespace kivo
