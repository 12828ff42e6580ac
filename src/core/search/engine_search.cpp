/*
 * Runs the external engine as a flat JSON search and turns its entries into hits with the same
 * members as the other searches. search_tool_args builds the argument list, and run_search_tool
 * runs it through the EngineSearch callback with a 40 s limit and extracts the "entries" array.
 * The two site searches then map each entry through soundcloud_result or ytdlp_entry_result.
 * SoundCloud paging asks the engine for the first 20 × page hits and keeps only the last 20
 * through an item range; the YouTube fallback asks for 30 hits with no range and never offers a
 * next page. Entries a mapper rejects are dropped, so a page can hold fewer hits than were asked
 * for.
 */
#include "search/engine_search.h"

#include <fmt/format.h>

#include "programs/engine_answer.h"

namespace kivo::search {
namespace {

// Passed to every engine run; the runner enforces it and reports an overrun as its own error text.
constexpr std::chrono::seconds kSearchLimit{40};
// Together with kSoundcloudLastPage this caps SoundCloud paging at 20 × 10, so the engine is never
// asked for more than 200 hits.
constexpr std::uint64_t kSoundcloudPageSize = 20;
constexpr std::uint64_t kSoundcloudLastPage = 10;

}  // namespace

std::vector<std::string> search_tool_args(const std::filesystem::path& cache_dir, const std::string& search_text,
                                          const std::optional<std::string>& items) {
  // --ignore-config keeps the engine's user settings out of the run, --flat-playlist lists entries
  // without resolving each one, and -J prints everything as one JSON document on standard output.
  std::vector<std::string> args = {"--ignore-config", "--encoding", "utf-8", "--no-warnings",
                                   "--flat-playlist", "-J", "--cache-dir", cache_dir.string()};
  if (items) {
    args.push_back("--playlist-items");
    args.push_back(*items);
  }
  // The search text goes last, after any item range. For example, cache "/c" with items "21-40"
  // ends in "--cache-dir", "/c", "--playlist-items", "21-40", "scsearch40:rain".
  args.push_back(search_text);
  return args;
}

std::expected<std::vector<json::Value>, std::string> run_search_tool(const EngineSearch& engine,
                                                                     const std::string& search_text,
                                                                     const std::optional<std::string>& items) {
  // Failures to start or to finish in time come back as the runner's text, unchanged.
  auto run = engine.run(search_tool_args(engine.cache_dir, search_text, items), kSearchLimit);
  if (!run) return std::unexpected(run.error());
  // The engine's output and exit status are turned into one JSON document here, and any error from
  // that step is returned as it is.
  auto doc = programs::read_engine_answer(run->stdout_text, run->stderr_text, run->success,
                                          {"Search failed - please try again.", "Search failed"});
  if (!doc) return std::unexpected(std::move(doc.error()));
  std::vector<json::Value> entries;
  // A document without an "entries" array gives an empty list, not an error.
  if (const json::Value* list = member(*doc, "entries"); list && list->is_array())
    entries.assign(list->begin(), list->end());
  return entries;
}

std::expected<SearchPage, std::string> soundcloud_search(const EngineSearch& engine, std::string_view query,
                                                         std::uint64_t page) {
  // Only pages this program offered can be asked for; a larger number would not even fit the
  // engine's item range.
  if (page < 1 || page > kSoundcloudLastPage)
    return std::unexpected(fmt::format("SoundCloud search has no page {}: it offers pages 1 to {}.", page,
                                       kSoundcloudLastPage));
  // For page 3, n = 60: the engine gets "scsearch60:<query>" with items "41-60", so it returns
  // hits 41 to 60 of the same ranking.
  const std::uint64_t n = kSoundcloudPageSize * page;
  auto entries = run_search_tool(engine, "scsearch" + std::to_string(n) + ":" + std::string(query),
                                 std::to_string(n - kSoundcloudPageSize + 1) + "-" + std::to_string(n));
  if (!entries) return std::unexpected(entries.error());
  SearchPage out;
  for (const auto& entry : *entries)
    if (auto item = soundcloud_result(entry)) out.items.push_back(std::move(*item));
  // A next page is offered only after a full page of usable hits, and only below the last page.
  // For example, 18 usable hits on page 2, or any result on page 10, end the paging.
  if (page < kSoundcloudLastPage && out.items.size() >= kSoundcloudPageSize) out.next = std::to_string(page + 1);
  return out;
}

std::expected<SearchPage, std::string> ytdlp_youtube_search(const EngineSearch& engine, const Sites& sites,
                                                            std::string_view query) {
  // No item range is given, so every entry of the 30 is mapped.
  auto entries = run_search_tool(engine, "ytsearch30:" + std::string(query), std::nullopt);
  if (!entries) return std::unexpected(entries.error());
  SearchPage out;
  for (const auto& entry : *entries)
    if (auto item = ytdlp_entry_result(sites, entry)) out.items.push_back(std::move(*item));
  return out;
}

std::optional<json::Value> ytdlp_entry_result(const Sites& sites, const json::Value& entry) {
  const std::string id = string_field(entry, "id");
  // Entries without an id are dropped; the id also builds the fallback link and the thumbnail.
  if (id.empty()) return std::nullopt;
  std::string link = string_field(entry, "url");
  // When the entry carries no url, the link is built from the id as a watch link.
  if (link.empty()) link = sites.youtube + "/watch?v=" + id;
  std::string channel = string_field(entry, "channel");
  if (channel.empty()) channel = string_field(entry, "uploader");
  // Only a given url through the shorts path marks a short; the fallback watch link never does.
  const bool is_short = link.find("/shorts/") != std::string::npos;
  // The thumbnail is always built from the id on the thumbnail host rather than taken from the
  // entry, and published is left empty.
  return json::Value{
      {"channel", channel},
      {"duration", whole_seconds(member(entry, "duration"))},
      {"id", id},
      {"kind", is_short ? "short" : "video"},
      {"published", ""},
      {"thumbnail", sites.youtube_thumbnails + "/vi/" + id + "/mqdefault.jpg"},
      {"title", string_field(entry, "title")},
      {"url", link},
      {"views", whole_count(member(entry, "view_count"))},
  };
}

std::optional<json::Value> soundcloud_result(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  std::string thumbnail;
  // The picture with id "t300x300" is preferred, otherwise the last one in the list; a missing or
  // empty list leaves the thumbnail empty.
  if (const json::Value* pictures = member(entry, "thumbnails"); pictures && pictures->is_array() && !pictures->empty()) {
    const json::Value* picked = &pictures->back();
    for (const auto& p : *pictures)
      if (p.is_object() && string_field(p, "id") == "t300x300") {
        picked = &p;
        break;
      }
    thumbnail = string_field(*picked, "url");
  }
  // webpage_url is preferred, with url as the fallback.
  std::string link = string_field(entry, "webpage_url");
  if (link.empty()) link = string_field(entry, "url");
  // Unlike the YouTube mapper, an object without an id is still kept, and a timestamp member is
  // added.
  return json::Value{
      {"channel", string_field(entry, "uploader")},
      {"duration", whole_seconds(member(entry, "duration"))},
      {"id", string_field(entry, "id")},
      {"kind", "audio"},
      {"published", ""},
      {"thumbnail", thumbnail},
      {"timestamp", whole_count(member(entry, "timestamp"))},
      {"title", string_field(entry, "title")},
      {"url", link},
      {"views", whole_count(member(entry, "view_count"))},
  };
}

}  // namespace kivo::search
