#pragma once
// The follow check: each followed channel's listing is read, the videos not seen before are
// queued (oldest first, one add per channel) and the outcome is kept in the Follow. One check at
// a time; a second one gives up at once. Blocking; any thread but the main one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "clock/ticker.h"
#include "follow/adding.h"
#include "follow/channel.h"
#include "follow/store.h"
#include "platform/shell.h"
#include "queue/download_manager.h"
#include "queue/job.h"
#include "settings/settings.h"

namespace kivo::follow {

// How many listing ids a follow remembers: the last ones stay.
inline constexpr std::size_t kSeenLimit = 300;
inline constexpr std::string_view kAddFailed = "Could not add the new videos.";

// The download request for one new entry of a follow.
queue::NewJob follow_job(const Follow& f, const ChannelEntry& e, const settings::Settings& s);

struct NewVideos {
  std::vector<std::string> ids;     // in queueing order
  std::vector<queue::NewJob> jobs;  // one per id
};
// The entries the follow has not seen, walked from the listing's end to its start, so that a
// listing of the newest first gives the oldest first.
NewVideos new_videos(const Follow& f, const ChannelListing& listing, const settings::Settings& s);

// What one follow's check came to.
struct FollowCheck {
  enum class Result { read, listing_failed, add_failed } result = Result::read;
  std::string error;                 // listing_failed: the listing's text
  std::vector<std::string> queued;   // read: the ids of the videos queued, in order
};
// Keeps a check in the stored follow (checked at `now`); the number of videos it queued.
std::size_t record_check(Follow& f, const FollowCheck& check, std::int64_t now);

// One check of every follow; the number of videos queued (0 at once when a check is running).
std::uint64_t check_follows(FollowStore& store, queue::DownloadManager& m);
std::uint64_t check_follows(FollowStore& store, queue::DownloadManager& m, const ChannelReader& read,
                            const Clock& now);

// One round of the background checker: a check when anything is followed and the engine is
// installed, then "follows-changed" with the number queued when it is above 0.
void checker_round(FollowStore& store, queue::DownloadManager& m, platform::Shell& shell);

struct CheckerTimes {
  std::chrono::milliseconds first = std::chrono::minutes(2);  // after start
  std::chrono::milliseconds every = std::chrono::hours(3);    // after each round ended
};
// Starts the background checker: a ticker that runs `checker_round` at `times` of `tick_clock`
// until `stop` is stopped or the ticker is dropped. Returns at once.
std::unique_ptr<clock::Ticker> start_follow_checker(
    std::shared_ptr<FollowStore> store, std::weak_ptr<queue::DownloadManager> m, std::shared_ptr<platform::Shell> shell,
    std::stop_token stop, CheckerTimes times = {},
    std::shared_ptr<clock::TickClock> tick_clock = clock::steady_tick_clock());

}  // namespace kivo::follow
