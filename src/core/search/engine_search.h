#pragma once
// Searches run through the engine instead of a site's own interface: every SoundCloud search, and
// YouTube's when its web client fails. The engine lists the hits flat as one JSON document.
// Any thread; each search blocks for one engine run of at most 40 s.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "search/results.h"
#include "search/sites.h"

namespace kivo::search {

// What one finished engine run printed (valid UTF-8) and whether it exited with 0.
struct EngineOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;
};
// Runs the engine with these arguments for at most the limit; the error is the runner's text
// (could not start, took too long).
using EngineRun = std::function<std::expected<EngineOutput, std::string>(const std::vector<std::string>& args,
                                                                         std::chrono::seconds limit)>;

// How the searches reach the engine: the run and the engine's cache folder.
struct EngineSearch {
  EngineRun run;
  std::filesystem::path cache_dir;
};

// The engine's arguments for a flat search: the search text always last, as one argument.
std::vector<std::string> search_tool_args(const std::filesystem::path& cache_dir, const std::string& search_text,
                                          const std::optional<std::string>& items);
// The entries of a flat search for `search_text` ("scsearch20:rain"), or an error text.
std::expected<std::vector<json::Value>, std::string> run_search_tool(const EngineSearch& engine,
                                                                     const std::string& search_text,
                                                                     const std::optional<std::string>& items);

// Page `page` (from 1; 20 hits a page, at most 10 pages) of a SoundCloud search; a page beyond
// those is refused without running the engine.
std::expected<SearchPage, std::string> soundcloud_search(const EngineSearch& engine, std::string_view query,
                                                         std::uint64_t page);
// The first 30 YouTube hits; never a next page.
std::expected<SearchPage, std::string> ytdlp_youtube_search(const EngineSearch& engine, const Sites& sites,
                                                            std::string_view query);

// One engine entry as a hit; nothing without the entry's id (YouTube) or when it is no object.
std::optional<json::Value> ytdlp_entry_result(const Sites& sites, const json::Value& entry);
std::optional<json::Value> soundcloud_result(const json::Value& entry);

}  // namespace kivo::search
