#pragma once
// Torrents and magnet links, downloaded by aria2c alone: its command line with the built-in
// trackers, the two torrent rules of its readout, and which entry of the folder is the result.
// Any thread.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "workers/progress_state.h"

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

// aria2c's arguments for `link` (a magnet or a .torrent link) downloaded into `folder`; a
// speed limit of 0 means none.
std::vector<std::string> torrent_args(const std::filesystem::path& folder, const std::string& link,
                                      std::uint32_t speed_limit_kb,
                                      std::span<const std::string_view> trackers = kBuiltInTrackers);

// Before the stage label: a new total (the metadata transfer gave way to the content) restarts
// the progress bar.
void torrent_before_label(ProgressState& s, std::uint64_t readout_total);
// After the stage label: nothing received and nothing flowing yet reads "Finding peers…".
void torrent_after_label(ProgressState& s, std::uint64_t done, double speed);

// The finished download in `folder`: the largest candidate entry (a file or a folder), the later
// one on a tie; nothing while any candidate still has its ".aria2" control file beside it.
std::optional<std::filesystem::path> torrent_result(const std::filesystem::path& folder);

}  // namespace kivo::workers
