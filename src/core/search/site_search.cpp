/*
 * Sends a search to the site asked for and shapes YouTube's web-client replies. search_videos
 * trims the words and picks Dailymotion, SoundCloud or YouTube. page_number turns the paging token
 * of the first two into a page number. youtube_search tries the web client before the engine, and
 * web_client_page orders the hits.
 */
#include "search/site_search.h"

#include <limits>

#include "search/dailymotion.h"
#include "search/innertube.h"
#include "text/unicode.h"

namespace kivo::search {
namespace {

constexpr std::size_t kShortsPerPage = 8;

std::expected<SearchPage, std::string> youtube_search(const SearchServices& s, const std::string& query,
                                                      const std::optional<std::string>& next) {
  // A continuation token replaces the query, but the words are still kept for the engine fall-back
  // below.
  const WebClientAsk ask = next ? WebClientAsk{"continuation", *next} : WebClientAsk{"query", query};
  auto reply = web_client_call(*s.client, s.sites, Endpoint::search, ask);
  std::optional<SearchPage> web;
  if (reply) {
    web = web_client_page(s.sites, *reply);
    // A later page that came back empty is the end of the list, not a failure.
    if (!web->items.empty() || next) return *web;
  }
  // Reached when the web client failed or its first page was empty. The engine's error wins over
  // the web client's, and an empty web page is still returned when the engine fails too.
  auto fallback = ytdlp_youtube_search(s.engine, s.sites, query);
  if (fallback) return fallback;
  if (web) return *web;
  return std::unexpected(fallback.error());
}

}  // namespace

std::uint64_t page_number(const std::optional<std::string>& next) {
  if (!next) return 1;
  std::string_view digits = *next;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 1;
  std::uint64_t n = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The bound check stops before n * 10 + d would pass 2^64 - 1, so "18446744073709551616" and
    // "1x" both give page 1.
    if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 1;
    n = n * 10 + d;
  }
  return n == 0 ? 1 : n;
}

SearchPage web_client_page(const Sites& sites, const json::Value& reply) {
  std::vector<json::Value> items;
  std::optional<std::string> token;
  collect_innertube_results(sites, reply, items, token);
  dedupe_by_id(items);
  SearchPage page;
  std::vector<json::Value> shorts;
  for (auto& item : items) (is_short_item(item) ? shorts : page.items).push_back(std::move(item));
  if (shorts.size() > kShortsPerPage) shorts.resize(kShortsPerPage);
  for (auto& item : shorts) page.items.push_back(std::move(item));
  page.next = std::move(token);
  return page;
}

std::expected<SearchPage, std::string> search_videos(const SearchServices& services, std::string_view site,
                                                     std::string_view query, const std::optional<std::string>& next) {
  const std::string words(text::trim(query));
  if (words.empty()) return SearchPage{};
  if (site == "dailymotion") return dailymotion_search(*services.client, services.sites, words, page_number(next));
  if (site == "soundcloud") return soundcloud_search(services.engine, words, page_number(next));
  return youtube_search(services, words, next);
}

}  // namespace kivo::search
