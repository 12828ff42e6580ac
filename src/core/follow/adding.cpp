/*
 * Adds a channel follow in two locked steps around an unlocked network read: a quick duplicate
 * check, then the listing read, then a second check, id assignment and insertion under
 * store.list_mutex. Every video in the listing is recorded as seen, so only later uploads count as
 * new. The list is saved afterwards, and a failed save takes the follow back out.
 */
#include "follow/adding.h"

#include <algorithm>

#include "clock/clock.h"
#include "text/unicode.h"
#include "url/url.h"
#include "workers/youtube_hosts.h"

namespace kivo::follow {
namespace {

constexpr std::string_view kAlreadyFollowed = "You already follow this channel.";

std::string not_a_channel_text() {
  return "Paste the link of a channel (e.g. https://www." + workers::youtube_hosts().main_domain + "/@name).";
}

std::string no_videos_text() {
  return "No videos found at this link. Use a channel link (" + workers::youtube_hosts().main_domain + "/@name).";
}

bool already_followed(const std::vector<Follow>& list, const std::string& key) {
  return std::any_of(list.begin(), list.end(), [&](const Follow& f) { return channel_key(f.url) == key; });
}

bool id_taken(const std::vector<Follow>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const Follow& f) { return f.id == id; });
}

}  // namespace

std::expected<Follow, std::string> add_follow(FollowStore& store, queue::DownloadManager& m, std::string_view url,
                                              std::string_view kind) {
  // Wires the engine's channel reader and the system clock into the general form.
  return add_follow(
      store, [&m](std::string_view link) { return fetch_channel(m, link); }, url, kind, clock::now_ms);
}

std::expected<Follow, std::string> add_follow(FollowStore& store, const ChannelReader& read, std::string_view url,
                                              std::string_view kind, const Clock& now) {
  if (!url::is_web_link(url)) return std::unexpected(not_a_channel_text());
  // Follows are compared by channel_key, not by the raw link.
  const std::string key = channel_key(url);
  {
    std::lock_guard lock(store.list_mutex);
    if (already_followed(store.list, key)) return std::unexpected(std::string(kAlreadyFollowed));
  }

  // The lock is not held during the read, so other users of the list are not blocked while the
  // channel loads.
  auto listing = read(url);
  if (!listing) return std::unexpected(listing.error());
  if (listing->entries.empty()) return std::unexpected(no_videos_text());

  Follow f;
  // now() is called separately for the id, added and lastCheck, so these values may differ by a
  // few milliseconds.
  std::int64_t created = now();  // the id's time
  f.url = std::string(text::trim(url));
  f.name = listing->name.empty() ? std::string(url) : listing->name;
  f.kind = kind == "audio" ? "audio" : "video";
  f.seen.reserve(listing->entries.size());
  for (const auto& e : listing->entries) f.seen.push_back(e.id);
  f.added = now();
  f.lastCheck = now();
  {
    std::lock_guard lock(store.list_mutex);
    // Tested again here: two adds of one channel at once would otherwise both succeed, and every
    // new video would be queued twice.
    if (already_followed(store.list, key)) return std::unexpected(std::string(kAlreadyFollowed));
    // Two follows made in one millisecond must not share an id, or one's results land on the other.
    while (id_taken(store.list, "f" + std::to_string(created))) ++created;
    // Example: with f5000 and f5001 already taken and created at 5000, the loop stops at 5002 and
    // the id is f5002.
    f.id = "f" + std::to_string(created);
    store.list.push_back(f);
  }
  if (auto saved = save_follows(store, fs::KnownStateFile::IfRefused::unchanged); !saved) {
    // Not answered, so not kept.
    std::lock_guard lock(store.list_mutex);
    // The follow is removed by id rather than from the end, since another add may have appended to
    // the list in the meantime.
    std::erase_if(store.list, [&](const Follow& kept) { return kept.id == f.id; });
    return std::unexpected(saved.error());
  }
  return f;
}

}  // namespace kivo::follow
