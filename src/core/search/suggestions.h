#pragma once
// Two quick look-ups that never fail: the completions of what the user is typing (from YouTube's
// suggestion service, at most 10, within 4 s) and the title, uploader and picture of a YouTube
// link (from its oEmbed endpoint, within 5 s) while the full analysis still runs. Any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "search/search_client.h"
#include "search/sites.h"

namespace kivo::search {

// The suggestion request's address for the trimmed query.
std::string suggest_address(const Sites& sites, std::string_view query);
// The suggestions in a reply body (a script call wrapping [query, [[text, ...], ...], ...]).
std::vector<std::string> parse_suggestions(std::string_view body);
// The text of one suggestion row: its first element when that is a text.
std::optional<std::string> suggestion_text(const json::Value& row);
// Up to 10 suggestions; empty for a blank query or on any failure.
std::vector<std::string> search_suggest(SearchClient& client, const Sites& sites, std::string_view query);

// {title, uploader, thumbnail} of a YouTube link (members missing in the document are null), or
// null for a link elsewhere and on any failure. Uses a plain client of its own.
json::Value quick_preview(const Sites& sites, std::string_view link);

}  // namespace kivo::search
