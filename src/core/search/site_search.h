#pragma once
// The built-in site search: one page of hits from YouTube (its web client, with the engine as
// fall-back), SoundCloud (the engine) or Dailymotion (its REST interface). Any thread; blocks for
// the requests and engine runs it needs.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "search/engine_search.h"
#include "search/results.h"
#include "search/search_client.h"
#include "search/sites.h"

namespace kivo::search {

// What a search reaches the sites with.
struct SearchServices {
  SearchClient* client = nullptr;
  Sites sites;
  EngineSearch engine;
};

// The page number a `next` token asks for: 1 when absent, not a number (optional "+", digits,
// within 64 bits) or 0.
std::uint64_t page_number(const std::optional<std::string>& next);

// One page of hits for `query` on `site` ("dailymotion", "soundcloud", anything else YouTube).
// A blank query answers an empty page without any request.
std::expected<SearchPage, std::string> search_videos(const SearchServices& services, std::string_view site,
                                                     std::string_view query, const std::optional<std::string>& next);

// A web-client search page as the page shows it: duplicates removed, then the videos, then the
// first 8 short-form hits.
SearchPage web_client_page(const Sites& sites, const json::Value& reply);

}  // namespace kivo::search
