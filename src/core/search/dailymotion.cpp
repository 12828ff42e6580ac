/*
 * Searches Dailymotion's video API one page at a time: dailymotion_address builds the query,
 * dailymotion_search sends it and maps each element of the reply's "list" through
 * dailymotion_result into a result object with a fixed set of keys, then offers a next page.
 */
#include "search/dailymotion.h"

#include "url/url.h"

namespace kivo::search {
namespace {

// A next page is offered only below this page, so page 50 ends the paging even when the reply says
// there is more.
constexpr std::uint64_t kLastPage = 50;

}  // namespace

std::string dailymotion_address(const Sites& sites, std::string_view query, std::uint64_t page) {
  return sites.dailymotion + "/videos?" +
         url::serialize_form({{"search", std::string(query)},
                              {"sort", "relevance"},
                              {"fields", "id,title,duration,thumbnail_360_url,owner.screenname,views_total,created_time,url"},
                              {"limit", "20"},
                              {"page", std::to_string(page)}});
}

std::optional<json::Value> dailymotion_result(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  // The reply gives no published text, so "published" stays empty; "timestamp" comes from
  // created_time instead.
  return json::Value{
      {"channel", string_field(element, "owner.screenname")},
      {"duration", whole_count(member(element, "duration"))},
      {"id", string_field(element, "id")},
      {"kind", "video"},
      {"published", ""},
      {"thumbnail", string_field(element, "thumbnail_360_url")},
      {"timestamp", whole_count(member(element, "created_time"))},
      {"title", string_field(element, "title")},
      {"url", string_field(element, "url")},
      {"views", whole_count(member(element, "views_total"))},
  };
}

std::expected<SearchPage, std::string> dailymotion_search(SearchClient& client, const Sites& sites,
                                                          std::string_view query, std::uint64_t page) {
  auto reply = json_reply(client.send({.url = dailymotion_address(sites, query, page)}), "Dailymotion");
  if (!reply) return std::unexpected(reply.error());
  SearchPage out;
  // A reply that parses but is not an object gives an empty page with no next, not an error.
  if (!reply->is_object()) return out;
  if (const json::Value* list = member(*reply, "list"); list && list->is_array())
    for (const auto& element : *list)
      if (auto item = dailymotion_result(element)) out.items.push_back(std::move(*item));
  const json::Value* more = member(*reply, "has_more");
  // For example, page 3 with has_more true gives next "4"; page 50 with has_more true gives no
  // next.
  if (more && more->is_boolean() && more->get<bool>() && page < kLastPage) out.next = std::to_string(page + 1);
  return out;
}

}  // namespace kivo::search
