/*
 * Checks followed channels and queues the videos they have not seen yet. `check_follows` takes a
 * snapshot of the follows and settings. For each follow it reads the listing, uses `new_videos`
 * and `follow_job` to build the jobs, and adds them in one call. `record_check` then writes the
 * outcome into the stored follow under the list lock. The background ticker runs `checker_round`,
 * which skips the work when nothing is followed or no engine is installed.
 */
#include "follow/checker.h"

#include <algorithm>
#include <mutex>

#include "clock/clock.h"
#include "queue/adding.h"

namespace kivo::follow {
namespace {

// Any value equal to a default-constructed T, such as an empty string, becomes nullopt, so the job
// carries no title or thumbnail.
template <class T>
std::optional<T> unless_empty(const T& v) {
  return v == T{} ? std::nullopt : std::optional<T>(v);
}

}  // namespace

queue::NewJob follow_job(const Follow& f, const ChannelEntry& e, const settings::Settings& s) {
  const bool audio = f.kind == "audio";
  queue::NewJob j;
  j.url = e.url;
  j.title = unless_empty(e.title);
  j.thumbnail = unless_empty(e.thumbnail);
  if (e.duration > 0) j.duration = e.duration;
  j.kind = f.kind;
  // Audio jobs always ask for "best" quality and the audio format; all other kinds use the video
  // settings.
  j.quality = audio ? "best" : s.defaultQuality;
  j.format = audio ? s.audioFormat : s.videoFormat;
  j.subs = false;
  j.playlist = f.name;  // one sub-folder per follow, in the default folder
  return j;
}

NewVideos new_videos(const Follow& f, const ChannelListing& listing, const settings::Settings& s) {
  NewVideos out;
  for (auto e = listing.entries.rbegin(); e != listing.entries.rend(); ++e) {
    // Linear search through at most kSeenLimit ids.
    if (std::find(f.seen.begin(), f.seen.end(), e->id) != f.seen.end()) continue;
    out.ids.push_back(e->id);
    out.jobs.push_back(follow_job(f, *e, s));
  }
  return out;
}

std::size_t record_check(Follow& f, const FollowCheck& check, std::int64_t now) {
  // The check time is stored even when the check fails.
  f.lastCheck = now;
  switch (check.result) {
    // Both failure cases leave `seen` untouched, so the same videos are offered again at the next
    // check.
    case FollowCheck::Result::listing_failed: f.error = check.error; return 0;
    case FollowCheck::Result::add_failed: f.error = std::string(kAddFailed); return 0;
    case FollowCheck::Result::read: break;
  }
  f.error.clear();
  const std::size_t n = check.queued.size();
  if (n > 0) {
    f.lastNew = now;
    f.downloaded += static_cast<std::uint32_t>(n);  // wraps, as the stored counter does
  }
  f.seen.insert(f.seen.end(), check.queued.begin(), check.queued.end());
  // Keeps only the newest ids: 295 seen plus 10 queued drops the first 5.
  if (f.seen.size() > kSeenLimit) f.seen.erase(f.seen.begin(), f.seen.end() - kSeenLimit);
  return n;
}

std::uint64_t check_follows(FollowStore& store, queue::DownloadManager& m) {
  return check_follows(
      store, m, [&m](std::string_view link) { return fetch_channel(m, link); }, clock::now_ms);
}

std::uint64_t check_follows(FollowStore& store, queue::DownloadManager& m, const ChannelReader& read,
                            const Clock& now) {
  // When another check holds the lock, this call returns 0 at once instead of waiting.
  std::unique_lock checking(store.check_mutex, std::try_to_lock);
  if (!checking.owns_lock()) return 0;
  // Works on copies, so no lock is held while channels are read or jobs are added.
  const std::vector<Follow> follows = list_follows(store);
  const settings::Settings settings = queue::settings_snapshot(m);

  std::uint64_t total = 0;
  for (const Follow& f : follows) {
    FollowCheck check;
    if (auto listing = read(f.url); !listing) {
      check.result = FollowCheck::Result::listing_failed;
      check.error = listing.error();
    } else {
      NewVideos fresh = new_videos(f, *listing, settings);
      // When adding fails, no ids are recorded.
      if (!fresh.jobs.empty() && !queue::add_jobs(m, fresh.jobs)) check.result = FollowCheck::Result::add_failed;
      else check.queued = std::move(fresh.ids);
    }
    std::lock_guard lock(store.list_mutex);
    // The follow may have been removed while its channel was read; its outcome is then dropped.
    auto live = std::find_if(store.list.begin(), store.list.end(), [&](const Follow& g) { return g.id == f.id; });
    if (live != store.list.end()) total += record_check(*live, check, now());
  }
  (void)save_follows(store);  // on a failure keep_follows_file writes it again
  return total;
}

void checker_round(FollowStore& store, queue::DownloadManager& m, platform::Shell& shell) {
  if (list_follows(store).empty() || !queue::engine_installed(m)) return;
  if (const std::uint64_t queued = check_follows(store, m); queued > 0)
    shell.emit("follows-changed", std::to_string(queued));
}

std::unique_ptr<clock::Ticker> start_follow_checker(std::shared_ptr<FollowStore> store,
                                                    std::weak_ptr<queue::DownloadManager> m,
                                                    std::shared_ptr<platform::Shell> shell, std::stop_token stop,
                                                    CheckerTimes times, std::shared_ptr<clock::TickClock> tick_clock) {
  return std::make_unique<clock::Ticker>(
      clock::TickerTiming{.interval = times.every, .first = times.first},
      [store = std::move(store), m = std::move(m), shell = std::move(shell)] {
        // When the manager is gone the round does nothing, and the ticker keeps going.
        if (auto manager = m.lock()) checker_round(*store, *manager, *shell);
      },
      std::move(stop), std::move(tick_clock));
}

}  // namespace kivo::follow
