#pragma once
// Following a channel: its listing is read once, everything it shows counts as seen, and the new
// Follow joins the list. Blocking (the engine reads the channel); any thread but the main one.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "follow/channel.h"
#include "follow/store.h"
#include "queue/download_manager.h"

namespace kivo::follow {

// Reads a channel's listing: the engine in the program, a stand-in in tests.
using ChannelReader = std::function<std::expected<ChannelListing, std::string>(std::string_view link)>;
// The current Unix time in milliseconds.
using Clock = std::function<std::int64_t()>;

// Follows `url` (kind "audio" exactly means sound only; anything else videos). The new follow,
// or the text the user sees; a failed add changes nothing.
std::expected<Follow, std::string> add_follow(FollowStore& store, queue::DownloadManager& m, std::string_view url,
                                              std::string_view kind);
std::expected<Follow, std::string> add_follow(FollowStore& store, const ChannelReader& read, std::string_view url,
                                              std::string_view kind, const Clock& now);

}  // namespace kivo::follow
