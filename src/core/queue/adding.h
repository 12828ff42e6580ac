#pragma once
// Adding downloads: requests from the page or the follow checker become queued (or scheduled)
// jobs, announced, saved and started as far as the parallel limit allows. Any thread.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "queue/download_manager.h"

namespace kivo::queue {

// The most requests one add takes: an add is made, written and announced as one change on the
// caller's thread, so this bounds the memory and the time it holds that thread (a page's main
// commands wait meanwhile). A longer list is refused whole, naming the limit.
inline constexpr std::size_t kAddLimit = 30'000;

// Adds the batch whole or not at all: the new ids in request order, or "Not a web link: <url>"
// for the first request whose link is refused, or the error of a batch longer than kAddLimit or of
// a change that could not be saved (then nothing is written, added or emitted).
std::expected<std::vector<std::string>, std::string> add_jobs(DownloadManager& m, const std::vector<NewJob>& requests);
// The same with the clock reading given, so that the 30-second scheduling edge can be tested.
std::expected<std::vector<std::string>, std::string> add_jobs_at(DownloadManager& m,
                                                                  const std::vector<NewJob>& requests,
                                                                  std::int64_t now_ms);

// A folder text compared loosely: trimmed, without trailing slashes, '\' as '/', ASCII lower case.
std::string normalize_folder(std::string_view folder);

}  // namespace kivo::queue
