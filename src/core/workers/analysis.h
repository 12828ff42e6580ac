#pragma once
// Link analysis: what a link holds (a single item, a playlist, or a file on a file host), from
// the engine's JSON dump or the hosted-file resolver, with a ten-minute result cache that equal
// requests share while one analysis runs. Any thread; the analyses block their caller.
#include <expected>
#include <string>

#include "app/settings.h"
#include "json/value.h"
#include "queue/download_manager.h"
#include "workers/runner.h"

namespace kivo::workers {

// An analysis result object (type "single", "playlist" or "file") or the error text.
using AnalysisOutcome = std::expected<json::Value, std::string>;

// The cached analysis: the entry point of the analyze command and the prefetch.
AnalysisOutcome analyze_cached(queue::DownloadManager& m, const std::string& link, bool playlist,
                               const std::optional<std::string>& cookie_ref);
// The analysis without the cache.
AnalysisOutcome analyze_link(queue::DownloadManager& m, const std::string& link, bool playlist,
                             const std::optional<std::string>& cookie_ref);
// One engine run in JSON-dump mode (mode 0, 1 or 2: the YouTube client strategies), 150 s limit.
std::expected<ProbeOutput, std::string> probe_command(const queue::DownloadManager& m, const app::Settings& settings,
                                                      const std::string& link, bool playlist,
                                                      const std::string& cookie_path, int mode);
// The probe describes a downloadable item that is not live.
bool is_usable_probe(const std::expected<ProbeOutput, std::string>& probe);
// The analysis file may be reused: it exists and was written less than 30 minutes ago.
bool is_info_fresh(const std::string& path);
// Warms the cache for a link; the outcome is dropped. Runs on a detached thread.
void prefetch_thread(std::shared_ptr<queue::DownloadManager> m, std::string link);

}  // namespace kivo::workers
