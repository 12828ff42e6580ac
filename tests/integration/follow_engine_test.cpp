// Following channels with the stand-in engine: the listing's command line, its pages, failures
// and hangs, a follow whose new videos are queued by a later check, and the background checker.
#include <gtest/gtest.h>

#include <chrono>

#include "follow/adding.h"
#include "follow/checker.h"
#include "support/env.h"
#include "support/manual_clock.h"
#include "support/queue_world.h"

namespace kivo::follow {
namespace {

using namespace std::chrono_literals;
using json::Value;
using kivo::testing::eventually;
using kivo::testing::ManualClock;
using kivo::testing::QueueWorld;
using kivo::testing::read_file;
using kivo::testing::ScopedEnv;
using kivo::testing::write_file;

// The key the fake's channel map is read by. The listing test passes "@Chan/" with spaces and
// still expects this /videos address last on the engine's command line.
constexpr const char* kChannel = "https://www.youtube.com/@Chan/videos";

// For example, entries(1, 3) gives v3, v2, v1 with durations 63, 62, 61. The later tests grow `to`
// to make a channel show new videos.
Value entries(int from, int to) {  // newest (highest number) first
  Value list = Value::array();
  for (int i = to; i >= from; --i)
    list.push_back({{"id", "v" + std::to_string(i)}, {"title", "Video " + std::to_string(i)}, {"duration", 60 + i}});
  return list;
}

// Each test gets its own QueueWorld folder with the fake engine linked into its bin as yt-dlp. The
// fake reads channel listings from channels.json and logs each run to engine.log, both through the
// environment variables set here.
class FollowEngineTest : public ::testing::Test {
 protected:
  FollowEngineTest() {
    queue::set_worker(*world.m, nullptr);  // queued jobs stay queued
    std::filesystem::create_directories(world.dir / "bin");
    std::filesystem::create_symlink(std::filesystem::path(KIVO_TEST_DIR) / "fakes" / "fake_engine.py",
                                    world.dir / "bin" / "yt-dlp");
    env.set("KIVO_FAKE_CHANNELS", channels_file.string());
    env.set("KIVO_FAKE_LOG", log_file.string());
  }
  // Rewrites the map the fake reads on each run, so a test can change what a channel shows between
  // one fetch or check and the next.
  void channels(const Value& map) { write_file(channels_file, map.dump()); }
  // Each line of the fake's log is parsed as one JSON value, and the tests read its argv and env
  // fields.
  std::vector<Value> runs() {
    std::vector<Value> out;
    const std::string text = read_file(log_file);
    for (std::size_t at = 0; at < text.size();) {
      const auto lf = text.find('\n', at);
      out.push_back(Value::parse(text.substr(at, lf - at)));
      at = lf + 1;
    }
    return out;
  }

  QueueWorld world;
  ScopedEnv env;
  std::filesystem::path channels_file = world.dir / "channels.json";
  std::filesystem::path log_file = world.dir / "engine.log";
};

// Twenty entries are offered but only 15 come back, v20 down to v6 (20 - 15 + 1), matching
// --playlist-items 1-15. The channel name is cut from the title "Chan - Videos", and v20's
// duration is 60 + 20 = 80.
TEST_F(FollowEngineTest, ReadsTheFirstFifteenEntriesWithTheListingCommandLine) {
  channels({{kChannel, {{"fields", {{"title", "Chan - Videos"}}}, {"entries", entries(1, 20)}}}});
  auto listing = fetch_channel(*world.m, " https://www.youtube.com/@Chan/ ");
  ASSERT_TRUE(listing.has_value()) << listing.error();
  EXPECT_EQ(listing->name, "Chan");
  ASSERT_EQ(listing->entries.size(), 15u);
  EXPECT_EQ(listing->entries.front().id, "v20");
  EXPECT_EQ(listing->entries.back().id, "v6");
  EXPECT_EQ(listing->entries.front().url, "https://www.youtube.com/watch?v=v20");
  EXPECT_EQ(listing->entries.front().duration, 80);

  const auto run = runs().at(0);
  EXPECT_EQ(run["argv"], Value({"--ignore-config", "--encoding", "utf-8", "--no-warnings", "--flat-playlist", "-J",
                                "--playlist-items", "1-15", "--cache-dir", (world.dir / "cache").string(), "--",
                                kChannel}));
  // The world's bin comes first on PATH, so the linked fake is the yt-dlp that runs.
  EXPECT_TRUE(run["env"]["PATH"].get<std::string>().starts_with((world.dir / "bin").string() + ":"));
  EXPECT_EQ(run["env"]["PYTHONIOENCODING"], "utf-8");
}

// Four failures, each with the user's text: output that is not JSON with no error line, an address
// the fake does not know whose error line is passed on as it is, a run stopped by an 800 ms limit
// while the fake sleeps 30 s, and a missing engine.
TEST_F(FollowEngineTest, FailuresGiveTheUsersTexts) {
  channels({{"https://site.test/raw", {{"stdout", "not json"}, {"exit", 1}}}});
  EXPECT_EQ(fetch_channel(*world.m, "https://site.test/raw").error(), "Could not read the channel.");
  EXPECT_EQ(fetch_channel(*world.m, "https://site.test/unknown").error(),
            "[generic] Unable to download webpage: HTTP Error 404: Not Found");

  channels({{"https://site.test/hang", {{"sleep", 30}, {"entries", entries(1, 1)}}}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch_channel(*world.m, "https://site.test/hang", std::chrono::milliseconds(800)).error(),
            "This link took too long to read. Please try again.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "before the engine ends by itself";

  // With the link gone the engine cannot start, and the error text begins with a fixed prefix.
  std::filesystem::remove(world.dir / "bin" / "yt-dlp");
  EXPECT_TRUE(fetch_channel(*world.m, kChannel).error().starts_with("Could not start the download engine: "));
}

// Only a stand-in shows these runs of the engine: what it prints and how it exits.
TEST_F(FollowEngineTest, AFailedRunCountsOnlyWithAListing) {
  // The fake prints a WARNING line and then an ERROR line. The expected error is the text after
  // "ERROR: ", and the warning is left out.
  const std::string refused = "[generic] Unable to download webpage: [Errno 111] Connection refused";
  const std::string stderr_text = "WARNING: [generic] Falling back\nERROR: " + refused + "\n";
  struct Case {
    const char* what;
    Value channel;
    std::expected<std::size_t, std::string> read;  // how many entries, or the error
  };
  // A failed exit gives the ERROR line's text when stdout holds no listing (null or a plain
  // string), or the generic text when there is no such line. A listing cut short still counts,
  // with the two entries it has.
  const Case cases[] = {
      {"null, exit 1", {{"stdout", "null\n"}, {"stderr", stderr_text}, {"exit", 1}}, std::unexpected(refused)},
      {"a text, exit 1", {{"stdout", "\"gone\""}, {"stderr", stderr_text}, {"exit", 1}}, std::unexpected(refused)},
      {"null, exit 1, no error line", {{"stdout", "null"}, {"exit", 1}}, std::unexpected("Could not read the channel.")},
      {"a listing cut short, exit 1", {{"entries", entries(1, 2)}, {"stderr", "ERROR: page 2 failed\n"}, {"exit", 1}},
       2u},
  };
  for (const auto& c : cases) {
    channels({{kChannel, c.channel}});
    auto got = fetch_channel(*world.m, kChannel);
    ASSERT_EQ(got.has_value(), c.read.has_value()) << c.what;
    if (got) EXPECT_EQ(got->entries.size(), *c.read) << c.what;
    else EXPECT_EQ(got.error(), c.read.error()) << c.what;
  }

  // Following such a channel says why; a followed one that fails keeps what it has seen.
  channels({{kChannel, cases[0].channel}});
  // Follows are loaded from, and saved to, follows.json in the world's folder.
  auto store = load_follows(world.dir.path());
  // A channel whose first read fails cannot be followed, and the reason is the engine's error
  // line.
  EXPECT_EQ(add_follow(*store, *world.m, kChannel, "video").error(), refused);
  channels({{kChannel, {{"name", "Chan"}, {"entries", entries(1, 3)}}}});
  ASSERT_TRUE(add_follow(*store, *world.m, kChannel, "video").has_value());
  channels({{kChannel, cases[0].channel}});
  // The check queues nothing, so it returns 0. The follow keeps its seen list, newest first as it
  // was read, and the error is both stored and saved.
  EXPECT_EQ(check_follows(*store, *world.m), 0u);
  const Follow failed = list_follows(*store).at(0);
  EXPECT_EQ(failed.error, refused);
  EXPECT_EQ(failed.seen, (std::vector<std::string>{"v3", "v2", "v1"}));
  EXPECT_EQ(parse_follows_json(read_file(world.dir / "follows.json")).value().at(0).error, refused);

  // v4 is now new, so one job is queued and the stored error is cleared.
  channels({{kChannel, {{"name", "Chan"}, {"entries", entries(1, 4)}}}});
  EXPECT_EQ(check_follows(*store, *world.m), 1u);
  EXPECT_EQ(list_follows(*store).at(0).error, "");
}

// Following reads the first 15 entries (v20 to v6) as seen and queues none of them.
TEST_F(FollowEngineTest, ALaterCheckQueuesWhatTheChannelShowsNext) {
  channels({{kChannel, {{"name", "Chan"}, {"entries", entries(1, 20)}}}});
  auto store = load_follows(world.dir.path());
  auto f = add_follow(*store, *world.m, "https://www.youtube.com/@Chan", "video");
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->seen.size(), 15u);
  EXPECT_TRUE(queue::jobs_snapshot(*world.m).empty()) << "following queues nothing";

  channels({{kChannel, {{"name", "Chan"}, {"entries", entries(1, 23)}}}});
  // Three new entries, v21 to v23, are queued oldest first with the channel's name as their
  // playlist. They are added to the end of seen, which grows from 15 to 18, and counted in
  // downloaded.
  EXPECT_EQ(check_follows(*store, *world.m), 3u);
  std::vector<std::string> urls;
  for (const auto& j : queue::jobs_snapshot(*world.m)) {
    urls.push_back(j.url);
    EXPECT_EQ(j.playlist, "Chan");
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"https://www.youtube.com/watch?v=v21", "https://www.youtube.com/watch?v=v22",
                                            "https://www.youtube.com/watch?v=v23"}));
  const auto saved = parse_follows_json(read_file(world.dir / "follows.json")).value();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].seen.size(), 18u);
  EXPECT_EQ(saved[0].seen.back(), "v23");
  EXPECT_EQ(saved[0].downloaded, 3u);
}

// A round does nothing, not even saving follows.json, when nothing is followed or when no engine
// is found. A missing engine is not recorded as the follow's error.
TEST_F(FollowEngineTest, TheBackgroundRoundChecksOnlyWithFollowsAndAnEngine) {
  const auto file = world.dir / "follows.json";
  auto store = load_follows(world.dir.path());
  checker_round(*store, *world.m, *world.shell);
  EXPECT_FALSE(std::filesystem::exists(file)) << "nothing followed: no check";

  channels({{kChannel, {{"name", "Chan"}, {"entries", entries(1, 3)}}}});
  ASSERT_TRUE(add_follow(*store, *world.m, "https://www.youtube.com/@Chan", "video").has_value());
  channels({{kChannel, {{"name", "Chan"}, {"entries", entries(1, 5)}}}});
  // Removing the file makes its reappearance show whether a round saved.
  std::filesystem::remove(file);
  std::filesystem::rename(world.dir / "bin" / "yt-dlp", world.dir / "bin" / "away");
  checker_round(*store, *world.m, *world.shell);
  EXPECT_FALSE(std::filesystem::exists(file)) << "no engine: no check";
  EXPECT_EQ(list_follows(*store)[0].error, "");

  std::filesystem::rename(world.dir / "bin" / "away", world.dir / "bin" / "yt-dlp");
  checker_round(*store, *world.m, *world.shell);
  EXPECT_TRUE(std::filesystem::exists(file));
  // The payload is how many videos the round queued: v4 and v5 here.
  EXPECT_EQ(world.payloads("follows-changed"), std::vector<std::string>{"2"});
  checker_round(*store, *world.m, *world.shell);
  // The second round finds nothing new, so no event goes out and the job count stays 2.
  EXPECT_EQ(world.payloads("follows-changed"), std::vector<std::string>{"2"}) << "nothing new: no event";
  EXPECT_EQ(queue::jobs_snapshot(*world.m).size(), 2u);
}

TEST_F(FollowEngineTest, TheCheckerRunsTwoMinutesAfterStartThenThreeHoursAfterEachRound) {
  channels({{kChannel, {{"name", "Chan"}, {"entries", entries(1, 3)}}}});
  auto store = load_follows(world.dir.path());
  ASSERT_TRUE(add_follow(*store, *world.m, "https://www.youtube.com/@Chan", "audio").has_value());
  channels({{kChannel, {{"name", "Chan"}, {"entries", entries(1, 4)}}}});

  // Time only moves when the test advances it, so waiting() == 1 means the checker is blocked
  // waiting on the clock again.
  auto time = std::make_shared<ManualClock>();
  std::stop_source stop;
  auto checker = start_follow_checker(store, world.m, world.shell, stop.get_token(), {}, time);
  // Waiting again after the time moved: any round that came due has ended.
  const auto settled = [&] { return eventually([&] { return time->waiting() == 1; }); };
  ASSERT_TRUE(settled());
  // At 119 s no round has run. The further 1 s reaches 120 s, and that round queues v4 and
  // announces "1".
  time->advance(119s);
  ASSERT_TRUE(settled());
  EXPECT_TRUE(world.payloads("follows-changed").empty());
  time->advance(1s);
  ASSERT_TRUE(settled());
  EXPECT_EQ(world.payloads("follows-changed"), std::vector<std::string>{"1"});

  channels({{kChannel, {{"name", "Chan"}, {"entries", entries(1, 6)}}}});
  // Three hours after that round minus a second, nothing runs. At exactly 3 h the round queues v5
  // and v6 and announces "2".
  time->advance(3h - 1s);
  ASSERT_TRUE(settled());
  EXPECT_EQ(world.payloads("follows-changed"), std::vector<std::string>{"1"});
  time->advance(1s);
  ASSERT_TRUE(settled());
  EXPECT_EQ(world.payloads("follows-changed"), (std::vector<std::string>{"1", "2"}));
  // The checker is stopped and released before the jobs are read, so no further round can add to
  // them.
  stop.request_stop();
  checker.reset();

  std::vector<std::string> urls;
  for (const auto& j : queue::jobs_snapshot(*world.m)) urls.push_back(j.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"https://www.youtube.com/watch?v=v4", "https://www.youtube.com/watch?v=v5",
                                            "https://www.youtube.com/watch?v=v6"}));
}

}  // namespace
}  // namespace kivo::follow
