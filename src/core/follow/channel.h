#pragma once
// A channel's listing as the engine reads it: the link it is read from, the engine's arguments,
// and the listing made of the engine's answer. Pure functions except `fetch_channel`. Any thread.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "programs/runner.h"
#include "queue/download_manager.h"

namespace kivo::follow {

struct ChannelEntry {
  std::string id;  // never empty
  std::string url; // always a web link
  std::string title;
  std::string thumbnail;
  double duration = 0;  // seconds; 0 when unknown
};

struct ChannelListing {
  std::string name;  // may be empty
  std::vector<ChannelEntry> entries;  // as the engine listed them (newest first on most sites)
};

// The longest a listing may take before the engine is stopped.
inline constexpr std::chrono::seconds kListingLimit{90};
// How many entries a listing holds at most.
inline constexpr int kListingSize = 15;

// The link of a channel's video tab: trimmed, trailing slashes dropped, and "/videos" added to a
// YouTube channel link that names no tab and no playlist. Letter case is kept.
std::string normalize_channel_link(std::string_view link);
// The key two links of one channel share: the normalised link in lower case.
std::string channel_key(std::string_view link);

// One element of the listing's "entries": nothing unless it is an object with an id and a web link.
std::optional<ChannelEntry> channel_entry(const json::Value& item);

// The engine's arguments for reading the first entries of `link`, with its cache in `cache_dir`.
std::vector<std::string> channel_listing_args(const std::filesystem::path& cache_dir, std::string_view link);
// The listing made of a finished engine run, or the text the user sees.
std::expected<ChannelListing, std::string> read_channel_listing(const programs::ProbeOutput& run);

// Reads `link`'s listing with the engine (blocks up to `limit`).
std::expected<ChannelListing, std::string> fetch_channel(queue::DownloadManager& m, std::string_view link,
                                                         std::chrono::milliseconds limit = kListingLimit);

}  // namespace kivo::follow
