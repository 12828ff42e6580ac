#pragma once
// YouTube searched the way its own web page does it: a JSON request to the web-client interface
// and a walk through the deep tree of layout objects it answers with. The readers never fail: a
// missing or mistyped member reads as "" or 0, an item without its id is skipped, and the walk
// stops descending at a fixed depth, so no reply can exhaust the stack. Any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "net/http_client.h"
#include "search/results.h"
#include "search/search_client.h"
#include "search/sites.h"

namespace kivo::search {

// Deeper than this the walk and the readers look no further.
inline constexpr int kMaxWalkDepth = 256;

// The web-client endpoints.
enum class Endpoint { search, next };
// What the request body carries besides its client context.
struct WebClientAsk {
  std::string member;  // "query", "continuation" or "videoId"
  std::string value;
};

// The request (POST with its headers in order and its JSON body).
net::Request web_client_request(const Sites& sites, Endpoint endpoint, const WebClientAsk& ask);
// Sends it; failures as json_reply gives them, with "YouTube" as the site.
std::expected<json::Value, std::string> web_client_call(SearchClient& client, const Sites& sites, Endpoint endpoint,
                                                        const WebClientAsk& ask);

// The text of a text node: simpleText, else content, else the runs joined; "" otherwise.
std::string node_text(const json::Value* node);
// "1:02:03" as 3723 seconds; fields that are not unsigned numbers count 0; saturates.
std::uint64_t parse_clock_duration(std::string_view text);
// The first canonicalBaseUrl text found depth first (object members in key order).
std::optional<std::string> find_canonical_base_url(const json::Value& v);

// The three item forms as hits; nothing when the item lacks its id.
std::optional<json::Value> video_renderer_result(const Sites& sites, const json::Value& v);
std::optional<json::Value> lockup_result(const Sites& sites, const json::Value& v);
std::optional<json::Value> shorts_result(const Sites& sites, const json::Value& v);

// Walks a search reply: appends its hits in document order and keeps the last paging token.
void collect_innertube_results(const Sites& sites, const json::Value& v, std::vector<json::Value>& items,
                               std::optional<std::string>& token);

// The hits of a watch-page reply's side column, without the video `id` itself.
std::vector<json::Value> related_results(const Sites& sites, const json::Value& reply, std::string_view id);

// The videos related to `id` (trimmed; 6 to 20 of A-Z a-z 0-9 - _, else "Not a YouTube video.").
std::expected<std::vector<json::Value>, std::string> search_related(SearchClient& client, const Sites& sites,
                                                                   std::string_view id);

}  // namespace kivo::search
