#pragma once
// Dailymotion through its public REST interface: 20 videos a page, at most 50 pages. Any thread;
// the search blocks for one request.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "search/results.h"
#include "search/search_client.h"
#include "search/sites.h"

namespace kivo::search {

// The address of one page of hits for `query` (already trimmed).
std::string dailymotion_address(const Sites& sites, std::string_view query, std::uint64_t page);
// One element of the reply's `list` as a hit; nothing when it is not an object.
std::optional<json::Value> dailymotion_result(const json::Value& element);
// One page of hits.
std::expected<SearchPage, std::string> dailymotion_search(SearchClient& client, const Sites& sites,
                                                          std::string_view query, std::uint64_t page);

}  // namespace kivo::search
