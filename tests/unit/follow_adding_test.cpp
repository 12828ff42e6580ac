// Following a channel: the link and duplicate tests, the new follow's fields, its id, and that a
// failed add changes nothing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "follow/adding.h"
#include "support/temp_dir.h"

namespace kivo::follow {
namespace {

using kivo::testing::read_file;
using kivo::testing::TempDir;

// This is the fixed start of the test clock. Follow ids are "f" followed by a clock reading.
constexpr std::int64_t kNow = 1'700'000'000'000;

ChannelListing listing_of(std::string name, std::vector<std::string> ids) {
  ChannelListing l;
  l.name = std::move(name);
  // Each entry gets a watch link made from its id, an empty title and thumbnail, and a duration of
  // 0.
  for (auto& id : ids) l.entries.push_back({id, "https://www.youtube.com/watch?v=" + id, "", "", 0});
  return l;
}

class AddFollowTest : public ::testing::Test {
 protected:
  std::expected<Follow, std::string> add(std::string_view url, std::string_view kind = "video") {
    return add_follow(*store, reader, url, kind, clock);
  }

  TempDir dir;
  std::shared_ptr<FollowStore> store = load_follows(dir.path());
  std::vector<std::string> read_links;
  std::expected<ChannelListing, std::string> answer = listing_of("Channel", {"v3", "v2", "v1"});
  // The reader records each link it is asked for and returns answer, which a test may change
  // between adds.
  ChannelReader reader = [this](std::string_view link) {
    read_links.emplace_back(link);
    return answer;
  };
  std::int64_t clock_at = kNow;
  // Each call returns the next millisecond, so the readings show their order. The id comes from
  // kNow, added from kNow+1 and lastCheck from kNow+2.
  Clock clock = [this] { return clock_at++; };
};

TEST_F(AddFollowTest, MakesTheFollowFromTheListing) {
  auto f = add("  https://www.youtube.com/@Channel/ ", "audio");
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->id, "f1700000000000");
  EXPECT_EQ(f->url, "https://www.youtube.com/@Channel/") << "trimmed, not normalised";
  EXPECT_EQ(f->name, "Channel");
  EXPECT_EQ(f->kind, "audio");
  // seen is filled with every listed id, in the listing's order, when the follow is added.
  EXPECT_EQ(f->seen, (std::vector<std::string>{"v3", "v2", "v1"}));
  EXPECT_EQ(f->added, kNow + 1);
  EXPECT_EQ(f->lastCheck, kNow + 2);
  EXPECT_EQ(f->lastNew, 0);
  EXPECT_EQ(f->downloaded, 0u);
  EXPECT_EQ(f->error, "");
  EXPECT_EQ(read_links, std::vector<std::string>{"  https://www.youtube.com/@Channel/ "}) << "read as received";
  EXPECT_EQ(list_follows(*store), std::vector<Follow>{*f});
  EXPECT_EQ(read_file(dir / "follows.json"), follows_json({*f}));
}

TEST_F(AddFollowTest, KindAndNameRules) {
  struct Case {
    const char* kind;
    const char* kind_stored;
  };
  // Only the exact text "audio" stays audio. Any other spelling, the empty text included, is
  // stored as video.
  const Case cases[] = {{"audio", "audio"}, {"Audio", "video"}, {" audio", "video"}, {"video", "video"}, {"", "video"}};
  int n = 0;
  for (const auto& c : cases) {
    auto f = add("https://site.test/channel" + std::to_string(n++), c.kind);
    ASSERT_TRUE(f.has_value()) << c.kind;
    EXPECT_EQ(f->kind, c.kind_stored) << c.kind;
  }
  answer = listing_of("", {"x"});
  // A listing without a name falls back to the link exactly as received, spaces included.
  EXPECT_EQ(add(" https://site.test/nameless ")->name, " https://site.test/nameless ") << "the link exactly as received";
}

TEST_F(AddFollowTest, RefusalsChangeNothing) {
  ASSERT_TRUE(add("https://www.youtube.com/@Same").has_value());
  // The saved file is kept so that the end of the test can show no refusal rewrote it.
  const std::string file = read_file(dir / "follows.json");
  read_links.clear();

  struct Case {
    const char* url;
    const char* error;
  };
  // A text that is not a link, or a link that is not https, gets the paste message. Letter case, a
  // trailing slash, surrounding spaces and the /videos tab still count as the same channel.
  const Case cases[] = {
      {"not a link", "Paste the link of a channel (e.g. https://www.youtube.com/@name)."},
      {"ftp://www.youtube.com/@x", "Paste the link of a channel (e.g. https://www.youtube.com/@name)."},
      {"HTTPS://WWW.YOUTUBE.COM/@SAME", "You already follow this channel."},
      {"https://www.youtube.com/@Same/", "You already follow this channel."},
      {"  https://www.youtube.com/@same  ", "You already follow this channel."},
      {"https://www.youtube.com/@Same/videos", "You already follow this channel."},
  };
  for (const auto& c : cases) {
    auto f = add(c.url);
    ASSERT_FALSE(f.has_value()) << c.url;
    EXPECT_EQ(f.error(), c.error) << c.url;
  }
  EXPECT_TRUE(read_links.empty()) << "refused before the channel is read";

  // The reader's error text is passed through as it is, and a listing with no entries is refused.
  answer = std::unexpected(std::string("This link took too long to read. Please try again."));
  EXPECT_EQ(add("https://www.youtube.com/@Other").error(), "This link took too long to read. Please try again.");
  answer = listing_of("Empty", {});
  EXPECT_EQ(add("https://www.youtube.com/@Other").error(),
            "No videos found at this link. Use a channel link (youtube.com/@name).");
  EXPECT_EQ(list_follows(*store).size(), 1u);
  EXPECT_EQ(read_file(dir / "follows.json"), file);
}

TEST_F(AddFollowTest, FollowsMadeInOneMillisecondGetTheirOwnIds) {
  // With the clock fixed, each later follow is expected to take the next number after the id
  // already used.
  clock = [] { return kNow; };
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(add("https://site.test/c" + std::to_string(i))->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"f1700000000000", "f1700000000001", "f1700000000002"}));
}

TEST_F(AddFollowTest, TwoAddsOfOneChannelAtOnceMakeOneFollow) {
  // Both adds pass the first duplicate test and read the channel together.
  std::mutex mutex;
  std::condition_variable both_reading;
  int reading = 0;
  // The reader blocks until both threads are inside it. Both adds therefore pass the duplicate
  // test made before reading, and the test expects one of them to be refused after its read.
  reader = [&](std::string_view) -> std::expected<ChannelListing, std::string> {
    std::unique_lock lock(mutex);
    ++reading;
    both_reading.notify_all();
    // The predicate covers the case where the other thread arrived first, and wakeups that are not
    // real.
    both_reading.wait(lock, [&] { return reading == 2; });
    return listing_of("Channel", {"v1"});
  };
  std::expected<Follow, std::string> first, second;
  std::thread a([&] { first = add("https://www.youtube.com/@Twice"); });
  std::thread b([&] { second = add("https://www.youtube.com/@twice/"); });
  a.join();
  b.join();
  EXPECT_NE(first.has_value(), second.has_value());
  EXPECT_EQ((first ? second : first).error(), "You already follow this channel.");
  EXPECT_EQ(list_follows(*store).size(), 1u);
  // The file on disk holds one follow too, not only the store in memory.
  EXPECT_EQ(parse_follows_json(read_file(dir / "follows.json")).value().size(), 1u);
}

}  // namespace
}  // namespace kivo::follow
