// The follow check: the download requests it builds, the `seen` list, what a check keeps in each
// follow, and whole checks against a real queue with a stand-in listing reader.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "follow/checker.h"
#include "support/queue_world.h"

namespace kivo::follow {
namespace {

using kivo::testing::QueueWorld;
using kivo::testing::read_file;

// Fixed time the test clock returns; lastCheck and lastNew are compared against it to show that a
// check stamped a follow.
constexpr std::int64_t kNow = 1'700'000'000'000;

// An empty title, an empty thumbnail and a zero duration are passed on by follow_job as unset
// fields, as the audio case in FieldsFromTheEntryTheFollowAndTheSettings checks.
ChannelEntry entry(std::string id, std::string title = "", double duration = 0) {
  return {id, "https://www.youtube.com/watch?v=" + id, std::move(title), "", duration};
}

// Ids are given newest first, the order a channel listing is read in; each entry gets title "Video
// <id>" and duration 10, which later tests find again on queued jobs.
ChannelListing listing_of(std::vector<std::string> ids_newest_first) {
  ChannelListing l;
  for (auto& id : ids_newest_first) l.entries.push_back(entry(id, "Video " + id, 10));
  return l;
}

Follow follow_of(std::string id, std::string kind, std::vector<std::string> seen) {
  Follow f;
  f.id = std::move(id);
  f.url = "https://www.youtube.com/@" + f.id;
  f.name = "Name " + f.id;
  f.kind = std::move(kind);
  f.seen = std::move(seen);
  return f;
}

// Inclusive range, e.g. numbered(6, 305) gives the 300 ids v6 to v305, enough to push a seen list
// past its limit.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("v" + std::to_string(i));
  return out;
}

// A video follow takes quality and format from the settings; an audio follow takes quality "best"
// and the audio format; every other optional job field stays unset.
TEST(FollowJob, FieldsFromTheEntryTheFollowAndTheSettings) {
  settings::Settings s;
  s.defaultQuality = "720";
  s.videoFormat = "mkv";
  s.audioFormat = "m4a";
  ChannelEntry full{"a", "https://x.test/a", "Title", "https://i.test/a.jpg", 61.5};

  // Comparing the whole struct also proves that no field beyond the expected ones was set.
  queue::NewJob video = follow_job(follow_of("f1", "video", {}), full, s);
  queue::NewJob expected;
  expected.url = "https://x.test/a";
  expected.title = "Title";
  expected.thumbnail = "https://i.test/a.jpg";
  expected.duration = 61.5;
  expected.kind = "video";
  expected.quality = "720";
  expected.format = "mkv";
  expected.playlist = "Name f1";
  EXPECT_EQ(video, expected);

  queue::NewJob audio = follow_job(follow_of("f2", "audio", {}), entry("b"), s);
  EXPECT_EQ(audio.kind, "audio");
  EXPECT_EQ(audio.quality, "best");
  EXPECT_EQ(audio.format, "m4a");
  EXPECT_EQ(audio.title, std::nullopt);
  EXPECT_EQ(audio.thumbnail, std::nullopt);
  EXPECT_EQ(audio.duration, std::nullopt);
  EXPECT_FALSE(audio.dir || audio.site || audio.referer || audio.cookieRef || audio.infoRef || audio.fileName ||
               audio.section || audio.startAt);

  // A kind stored as something else is passed on as it is, and queues as a video.
  queue::NewJob odd = follow_job(follow_of("f3", "Audio", {}), entry("c"), s);
  // Only the exact string "audio" selects the audio path, so "Audio" gets the default quality and
  // the video format.
  EXPECT_EQ(odd.kind, "Audio");
  EXPECT_EQ(odd.quality, "720");
  EXPECT_EQ(odd.format, "mkv");
}

// Trace: seen is {v1, v2, v5}; of the listing v6 to v1, the entries v6, V4 and v3 are unseen, and
// reversing them to oldest first gives v3, V4, v6, with jobs in the same order.
TEST(NewVideos, TheUnseenEntriesOldestFirst) {
  const Follow f = follow_of("f1", "video", {"v1", "v2", "v5"});
  NewVideos fresh = new_videos(f, listing_of({"v6", "v5", "V4", "v3", "v2", "v1"}), settings::Settings{});
  EXPECT_EQ(fresh.ids, (std::vector<std::string>{"v3", "V4", "v6"}));
  ASSERT_EQ(fresh.jobs.size(), 3u);
  EXPECT_EQ(fresh.jobs[0].url, "https://www.youtube.com/watch?v=v3");
  EXPECT_EQ(fresh.jobs[2].title, "Video v6");
  // A listing whose entries are all in seen yields no ids.
  EXPECT_TRUE(new_videos(f, listing_of({"v5", "v2"}), settings::Settings{}).ids.empty());
}

// Trace of the read case: 295 seen ids plus 10 new make 305, over the limit of 300, so v1 to v5
// are dropped and v6 to v305 remain.
TEST(RecordCheck, WhatEachOutcomeKeeps) {
  using R = FollowCheck::Result;
  Follow before = follow_of("f1", "video", numbered(1, 295));
  before.lastNew = 5;
  // Six below the 32-bit unsigned maximum, so adding the 10 new videos wraps: 4294967290 + 10 −
  // 4294967296 = 4.
  before.downloaded = 4294967290u;
  before.error = "old error";

  Follow added = before;
  // The return value is the number of new ids the check brought.
  EXPECT_EQ(record_check(added, {R::read, "", numbered(296, 305)}, kNow), 10u);
  EXPECT_EQ(added.seen, numbered(6, 305)) << "the 5 oldest go, 300 stay";
  EXPECT_EQ(added.lastCheck, kNow);
  EXPECT_EQ(added.lastNew, kNow);
  EXPECT_EQ(added.downloaded, 4u) << "wraps past 4294967295";
  EXPECT_EQ(added.error, "");

  // A read with nothing new stamps lastCheck and clears the error, but leaves lastNew, seen and
  // downloaded as they were.
  Follow nothing_new = before;
  EXPECT_EQ(record_check(nothing_new, {R::read, "", {}}, kNow), 0u);
  EXPECT_EQ(nothing_new.seen, before.seen);
  EXPECT_EQ(nothing_new.lastCheck, kNow);
  EXPECT_EQ(nothing_new.lastNew, 5);
  EXPECT_EQ(nothing_new.downloaded, before.downloaded);
  EXPECT_EQ(nothing_new.error, "");

  // A failed listing keeps the reader's message as the follow's error and changes nothing else
  // besides lastCheck.
  Follow unreadable = before;
  EXPECT_EQ(record_check(unreadable, {R::listing_failed, "Could not read the channel.", {}}, kNow), 0u);
  EXPECT_EQ(unreadable.error, "Could not read the channel.");
  EXPECT_EQ(unreadable.lastCheck, kNow);
  EXPECT_EQ(unreadable.seen, before.seen);
  EXPECT_EQ(unreadable.lastNew, 5);

  // An add failure with an empty message records a fixed text; seen is left unchanged, so those
  // videos stay unseen for the next check's new_videos.
  Follow refused = before;
  EXPECT_EQ(record_check(refused, {R::add_failed, "", {}}, kNow), 0u);
  EXPECT_EQ(refused.error, "Could not add the new videos.");
  EXPECT_EQ(refused.seen, before.seen);
  EXPECT_EQ(refused.downloaded, before.downloaded);
}

// Fixture: a real queue from QueueWorld, a store loaded from the same folder, a reader that
// answers from `channels` after logging the link and calling the while_reading hook, and a fixed
// clock.
class CheckFollowsTest : public ::testing::Test {
 protected:
  CheckFollowsTest() {
    queue::set_worker(*world.m, nullptr);  // queued jobs stay queued
    store = load_follows(world.dir.path());
  }

  std::uint64_t check() { return check_follows(*store, *world.m, reader, clock); }
  std::vector<queue::Job> jobs() { return queue::jobs_snapshot(*world.m); }

  // A default quality of "480" lets the tests tell the settings' value apart from the audio path's
  // "best".
  QueueWorld world{[](settings::Settings& s) {
    s.defaultQuality = "480";
    s.videoFormat = "mkv";
    s.audioFormat = "m4a";
  }};
  std::shared_ptr<FollowStore> store;
  std::map<std::string, std::expected<ChannelListing, std::string>> channels;
  std::vector<std::string> read_links;
  std::function<void(std::string_view)> while_reading;
  // channels.at throws std::out_of_range for an unknown link, so each test must register the URL
  // of every follow a check will read.
  ChannelReader reader = [this](std::string_view link) -> std::expected<ChannelListing, std::string> {
    read_links.emplace_back(link);
    if (while_reading) while_reading(link);
    return channels.at(std::string(link));
  };
  Clock clock = [] { return kNow; };
};

// f1 has two unseen videos, f2 has none, and f3's channel fails, so the check returns 2.
TEST_F(CheckFollowsTest, QueuesEachFollowsNewVideosInOneBatchOldestFirst) {
  store->list = {follow_of("f1", "video", {"a1"}), follow_of("f2", "audio", {"b1", "b2"}),
                 follow_of("f3", "video", {"c1"})};
  channels["https://www.youtube.com/@f1"] = listing_of({"a3", "a2", "a1"});
  channels["https://www.youtube.com/@f2"] = listing_of({"b2", "b1"});
  channels["https://www.youtube.com/@f3"] = std::unexpected(std::string("Channel gone"));
  std::vector<std::size_t> queued_while_reading;
  while_reading = [&](std::string_view) { queued_while_reading.push_back(jobs().size()); };

  EXPECT_EQ(check(), 2u);
  // Zero jobs while f1 is read and two while f2 and f3 are read: f1's jobs were added before the
  // next follow was read.
  EXPECT_EQ(queued_while_reading, (std::vector<std::size_t>{0, 2, 2})) << "one follow after the other";
  const auto queued = jobs();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].url, "https://www.youtube.com/watch?v=a2");
  EXPECT_EQ(queued[1].url, "https://www.youtube.com/watch?v=a3");
  for (const auto& j : queued) {
    EXPECT_EQ(j.status, queue::JobStatus::queued);
    EXPECT_EQ(j.playlist, "Name f1");
    // follow_job leaves dir unset, so the downloads folder and autoDir on these jobs come from
    // adding them to the queue.
    EXPECT_EQ(j.dir, world.downloads().string());
    EXPECT_TRUE(j.autoDir);
    EXPECT_EQ(j.quality, "480");
    EXPECT_EQ(j.format, "mkv");
    EXPECT_EQ(j.duration, 10);
  }

  const auto after = list_follows(*store);
  EXPECT_EQ(after[0].seen, (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(after[0].downloaded, 2u);
  EXPECT_EQ(after[0].lastNew, kNow);
  EXPECT_EQ(after[1].seen, (std::vector<std::string>{"b1", "b2"}));
  // f2 read fine but found nothing, so only lastCheck is stamped and lastNew stays 0.
  EXPECT_EQ(after[1].lastNew, 0);
  EXPECT_EQ(after[1].lastCheck, kNow);
  EXPECT_EQ(after[2].error, "Channel gone");
  EXPECT_EQ(after[2].seen, std::vector<std::string>{"c1"});
  EXPECT_EQ(read_file(world.dir / "follows.json"), follows_json(after)) << "saved once at the end";

  // The next check finds nothing new; a channel that reads again loses its error.
  channels["https://www.youtube.com/@f3"] = listing_of({"c1"});
  // f3 now reads only c1, which is already in its seen list, so nothing is queued and its error is
  // cleared.
  EXPECT_EQ(check(), 0u);
  EXPECT_EQ(jobs().size(), 2u);
  EXPECT_EQ(list_follows(*store)[2].error, "");
}

// With no follows nothing is read, yet the check still saves and writes "[]".
TEST_F(CheckFollowsTest, AnEmptyListStillRewritesTheFile) {
  EXPECT_EQ(check(), 0u);
  EXPECT_EQ(read_file(world.dir / "follows.json"), "[]");
  EXPECT_TRUE(read_links.empty());
}

// f1 is removed and f9 added while f1 is being read; the check goes on to f2 but does not read f9,
// which was added after the check began.
TEST_F(CheckFollowsTest, ListChangesDuringACheck) {
  store->list = {follow_of("f1", "video", {}), follow_of("f2", "video", {})};
  channels["https://www.youtube.com/@f1"] = listing_of({"a1"});
  channels["https://www.youtube.com/@f2"] = listing_of({"b1"});
  // While f1 is read it is removed and another follow is added.
  while_reading = [&](std::string_view link) {
    if (link != "https://www.youtube.com/@f1") return;
    std::lock_guard lock(store->list_mutex);
    store->list.erase(store->list.begin());
    store->list.push_back(follow_of("f9", "video", {}));
  };
  EXPECT_EQ(check(), 1u) << "the removed follow's video is not counted";
  EXPECT_EQ(jobs().size(), 2u) << "but stays queued";
  EXPECT_EQ(read_links, (std::vector<std::string>{"https://www.youtube.com/@f1", "https://www.youtube.com/@f2"}));
  // The saved file holds the list as it stands when the check ends: f2 with its new id recorded,
  // and f9 untouched with lastCheck 0.
  const auto after = parse_follows_json(read_file(world.dir / "follows.json")).value();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, "f2");
  EXPECT_EQ(after[0].seen, std::vector<std::string>{"b1"});
  EXPECT_EQ(after[1].id, "f9") << "written by the check's save though not checked";
  EXPECT_EQ(after[1].lastCheck, 0);
}

// While a first check is blocked inside the reader, a second check returns 0 without reading any
// channel or writing the file.
TEST_F(CheckFollowsTest, ASecondCheckGivesUpAtOnce) {
  store->list = {follow_of("f1", "video", {})};
  channels["https://www.youtube.com/@f1"] = listing_of({"a1"});
  std::mutex mutex;
  std::condition_variable cv;
  bool reading = false, release = false;
  // The hook flags `reading` under the mutex, wakes the test thread, then blocks until `release`,
  // which holds the first check mid-read.
  while_reading = [&](std::string_view) {
    std::unique_lock lock(mutex);
    reading = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::uint64_t first = 0;
  // The first check runs on its own thread so that it can sit blocked in while_reading.
  std::thread running([&] { first = check(); });
  {
    std::unique_lock lock(mutex);
    // Waits until the first check is inside the reader before starting the second one.
    cv.wait(lock, [&] { return reading; });
  }
  ChannelReader never = [](std::string_view) -> std::expected<ChannelListing, std::string> {
    ADD_FAILURE() << "a second check read a channel";
    return ChannelListing{};
  };
  EXPECT_EQ(check_follows(*store, *world.m, never, clock), 0u);
  // The first check has not reached its save yet, so any file here would have come from the second
  // check.
  EXPECT_FALSE(std::filesystem::exists(world.dir / "follows.json")) << "the second check wrote nothing";
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  running.join();
  // Once released, the first check finishes and reports its one new video.
  EXPECT_EQ(first, 1u);
}

}  // namespace
}  // namespace kivo::follow
