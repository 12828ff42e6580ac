#pragma once
// Link analysis: what a link holds (a single item, a playlist, or a file on a file host), from
// the engine's JSON dump or the hosted-file resolver, with a ten-minute result cache that equal
// requests share while one analysis runs. Any thread; the analyses block their caller.
//
// Cache: results by "<playlist flag>|<trimmed link>" in DownloadManager::analysis_results (only
// successes; emptied before an insert once it holds more than 100), and the analyses under way in
// DownloadManager::analysis_in_flight, whose slot every equal request waits on. The caller running
// an analysis always completes its slot and removes the key, whatever way it leaves.
//
// Files: the engine's dump of a single result goes to <data>/info/<id>.json (named by the result's
// infoRef); cookies for one analysis go to <data>/tmp/<id>.txt, created owner-only and removed
// right after the probes.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "json/value.h"
#include "programs/runner.h"
#include "programs/tool_paths.h"
#include "queue/download_manager.h"
#include "settings/settings.h"

namespace kivo::workers {

// An analysis result object (type "single", "playlist" or "file") or the error text.
using AnalysisOutcome = std::expected<json::Value, std::string>;

// The cached analysis: the entry point of the analyze command and the prefetch. A cookie
// reference (any text) bypasses the cache.
AnalysisOutcome analyze_cached(queue::DownloadManager& m, const std::string& link, bool playlist,
                               const std::optional<std::string>& cookie_ref);
// The analysis without the cache.
AnalysisOutcome analyze_link(queue::DownloadManager& m, const std::string& link, bool playlist,
                             const std::optional<std::string>& cookie_ref);

// The uncached analysis the cache runs on a miss (analyze_link without cookies in the program).
using Analyzer = std::function<AnalysisOutcome(const std::string& link, bool playlist)>;
// The cache around `analyze`: a fresh stored result, else the outcome of an equal analysis under
// way, else `analyze` itself, stored when it succeeds. A fault inside `analyze` becomes an error
// text for this caller and every caller waiting on it.
AnalysisOutcome analyze_cached_with(queue::DownloadManager& m, const std::string& link, bool playlist,
                                    const Analyzer& analyze);

// The engine's JSON-dump command for a link (mode 0, 1 or 2: the YouTube client strategies).
platform::os::Command probe_engine_command(const programs::Folders& folders, const settings::Settings& settings,
                                           const std::string& link, bool playlist, const std::string& cookie_path,
                                           int mode);
// One engine run in JSON-dump mode (mode 0, 1 or 2: the YouTube client strategies), 150 s limit.
std::expected<programs::ProbeOutput, std::string> probe_command(const programs::Folders& folders,
                                                                const settings::Settings& settings,
                                                      const std::string& link, bool playlist,
                                                      const std::string& cookie_path, int mode);
// The probe describes a downloadable item that is not live.
bool is_usable_probe(const std::expected<programs::ProbeOutput, std::string>& probe);
// The analysis file may be reused: it exists and was written less than 30 minutes ago.
bool is_info_fresh(const std::string& path);
// Writes the analysis file <data>/info/`name` (the folder 0700, the file 0600, whatever the umask);
// its path, or nothing when it could not be written.
std::optional<std::filesystem::path> write_analysis_file(const std::filesystem::path& data_dir,
                                                         const std::string& name, std::string_view text);
// The error for a probe that gave no JSON object: the engine's first "ERROR:" line without the
// prefix, else its first non-blank line, else a sentence that depends on its exit status.
std::string engine_error_text(const programs::ProbeOutput& probe);

// Warms the cache for a link; the outcome is dropped. Runs on a detached thread.
void prefetch_thread(std::shared_ptr<queue::DownloadManager> m, std::string link);

// Empties <data>/tmp, where probe cookie files live, so none outlives a crash. Called at start.
void sweep_tmp_folder(const std::filesystem::path& data_dir);

}  // namespace kivo::workers
