/*
 * Builds aria2c's command line for a torrent or magnet link and reads the download folder
 * afterwards. torrent_args fixes the options and appends the tracker list, an optional speed limit
 * and then the link. result_candidates lists the folder without control files, torrent files,
 * cookies and the save record. torrent_result picks the finished entry from those, and
 * drop_unfinished_torrent clears the folder only when torrent_result finds none.
 */
#include "workers/torrent.h"

#include <fmt/format.h>

#include <algorithm>

#include "fs/folder_size.h"
#include "queue/save_trail.h"
#include "text/ascii.h"

namespace kivo::workers {

std::string tracker_list(std::span<const std::string_view> trackers) { return fmt::format("{}", fmt::join(trackers, ",")); }

std::vector<std::string> torrent_args(const std::filesystem::path& folder, const std::string& link,
                                      std::uint32_t speed_limit_kb, std::span<const std::string_view> trackers) {
  // --seed-time=0 stops aria2c once the download is complete instead of seeding, and
  // --follow-torrent=mem with --bt-save-metadata=false keeps fetched metadata in memory rather
  // than as a file in the folder.
  std::vector<std::string> args = {
      "--dir=" + folder.string(),
      "--seed-time=0",
      "--follow-torrent=mem",
      "--bt-save-metadata=false",
      "--enable-dht=true",
      "--bt-enable-lpd=true",
      "--enable-peer-exchange=true",
      "--bt-max-peers=120",
      "--bt-tracker=" + tracker_list(trackers),
      "--continue=true",
      // What is already there is checked against the pieces' hashes, so a part whose control file
      // is lost (aria2c killed outright, a power cut) is still kept: only the missing pieces come.
      "--check-integrity=true",
      "--file-allocation=none",
      "--max-connection-per-server=16",
      "--split=16",
      "--console-log-level=warn",
      "--summary-interval=0",
      "--auto-file-renaming=false",
      "--allow-overwrite=true",
  };
  // Example: 512 gives "--max-overall-download-limit=512K"; 0 adds nothing, so no cap applies.
  if (speed_limit_kb > 0) args.push_back(fmt::format("--max-overall-download-limit={}K", speed_limit_kb));
  args.push_back(link);
  return args;
}

std::vector<std::filesystem::path> result_candidates(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // A listing error stops the walk; what was found before it is still returned.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (!path.has_filename()) {
      out.push_back(path);
      continue;
    }
    // Lower-cased, so "Cookies.TXT" or "x.ARIA2" are left out as well.
    const std::string name = text::ascii_lower(path.filename().string());
    if (name == "cookies.txt" || name.starts_with(queue::kSaveRecordName) || name.ends_with(".aria2") ||
        name.ends_with(".torrent"))
      continue;
    out.push_back(path);
  }
  return out;
}

std::optional<std::filesystem::path> torrent_result(const std::filesystem::path& folder) {
  std::error_code ec;
  // A missing or unreadable folder gives nothing rather than an empty pick.
  if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
  const auto candidates = result_candidates(folder);
  for (const auto& entry : candidates) {
    // Example: for "movie.mkv" the control file looked for is "movie.mkv.aria2"; while it exists,
    // aria2c has not finished that entry.
    auto control = entry;
    control += ".aria2";
    if (std::filesystem::exists(std::filesystem::symlink_status(control, ec))) return std::nullopt;
  }
  // A hidden entry beside the torrent's own (a file another program left) is never taken over
  // it; one is the result only when nothing else is there (a torrent named with a leading dot).
  const auto hidden = [](const std::filesystem::path& entry) { return entry.filename().string().starts_with('.'); };
  const bool visible_there = std::any_of(candidates.begin(), candidates.end(), [&](const auto& e) { return !hidden(e); });
  std::optional<std::filesystem::path> best;
  std::uint64_t best_size = 0;
  for (const auto& entry : candidates) {
    if (visible_there && hidden(entry)) continue;
    std::uint64_t size = 0;
    // A file whose size cannot be read counts as 0 and can still be picked.
    if (std::filesystem::is_directory(entry, ec)) {
      size = fs::folder_size(entry);
    } else {
      const auto len = std::filesystem::file_size(entry, ec);
      size = ec ? 0 : len;
    }
    // The >= lets a later entry of equal size replace an earlier one, so of sizes 5, 9, 9 the
    // second 9 wins; the first entry seen is always taken, even at size 0.
    if (!best || size >= best_size) {
      best = entry;
      best_size = size;
    }
  }
  return best;
}

bool drop_unfinished_torrent(const std::filesystem::path& folder) {
  // torrent_result gives nothing both for an unfinished download and for an unlistable folder;
  // only then is anything removed.
  if (torrent_result(folder)) return false;
  std::error_code ec;
  std::vector<std::filesystem::path> fetched;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Unlike result_candidates, names are compared as they are, and .aria2 and .torrent entries
    // are removed too.
    if (name != "cookies.txt" && !name.starts_with(queue::kSaveRecordName)) fetched.push_back(it->path());
  }
  bool removed = false;
  for (const auto& entry : fetched) {
    const auto count = std::filesystem::remove_all(entry, ec);
    // One failed removal does not stop the rest; an entry counts only when remove_all reported no
    // error and deleted something.
    if (!ec && count > 0) removed = true;
  }
  return removed;
}

}  // namespace kivo::workers
