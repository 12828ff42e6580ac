#pragma once
// Torrents and magnet links, downloaded by aria2c alone: its command line with the built-in
// trackers, and which entry of the folder is the result (the two torrent rules of its readout are
// in progress_state.cpp). Any thread.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::workers {

// The open public trackers announced to besides DHT, local discovery and peer exchange. Callers
// without settings use these; tests pass their own.
inline constexpr std::array<std::string_view, 6> kBuiltInTrackers = {
    "udp://tracker.opentrackr.org:1337/announce", "udp://open.demonii.com:1337/announce",
    "udp://tracker.torrent.eu.org:451/announce",  "udp://open.stealth.si:80/announce",
    "udp://exodus.desync.com:6969/announce",      "udp://explodie.org:6969/announce",
};

// The announce addresses joined by commas, as aria2c's --bt-tracker takes them.
std::string tracker_list(std::span<const std::string_view> trackers);

// aria2c's arguments for `link` (a magnet or a .torrent link) downloaded into `folder`, going on
// from what the folder holds (its pieces checked against their hashes); a speed limit of 0 means
// none.
std::vector<std::string> torrent_args(const std::filesystem::path& folder, const std::string& link,
                                      std::uint32_t speed_limit_kb,
                                      std::span<const std::string_view> trackers = kBuiltInTrackers);

// The entries of `folder` that may be a download's result: not cookies.txt, the save's record
// (queue/save_trail.h), *.aria2 or *.torrent. In listing order; empty when it cannot be listed.
std::vector<std::filesystem::path> result_candidates(const std::filesystem::path& folder);

// The finished download in `folder`: the largest candidate entry (a file or a folder), the later
// one on a tie, one whose name starts with a dot only when no other is there; nothing while any
// candidate still has its ".aria2" control file beside it.
std::optional<std::filesystem::path> torrent_result(const std::filesystem::path& folder);

// Removes from `folder` all that aria2c fetched of a torrent it has not finished (every entry but
// cookies.txt and the save's record, its control files with it), for a disk where aria2c must not
// go on from it (fs::DiskFaults); a finished download (torrent_result) stays. True when anything
// went. Errors are ignored.
bool drop_unfinished_torrent(const std::filesystem::path& folder);

}  // namespace kivo::workers
