/*
 * Builds the suggestion request, sends it through the caller's SearchClient and turns the
 * script-wrapped JSON reply into at most kMaxSuggestions strings. A separate path fetches a link's
 * oEmbed document with a client it makes itself and keeps three of its members. search_suggest
 * trims the query and calls suggest_address. It then decodes the reply body to UTF-8 and hands it
 * to parse_suggestions, which calls suggestion_text for each row. On either path a failure ends in
 * an empty list or a JSON null, never an error.
 */
#include "search/suggestions.h"

#include "search/results.h"
#include "text/charset.h"
#include "text/unicode.h"
#include "url/url.h"
#include "workers/youtube_hosts.h"

namespace kivo::search {
namespace {

constexpr std::size_t kMaxSuggestions = 10;
constexpr std::chrono::seconds kSuggestLimit{4};
constexpr std::chrono::seconds kPreviewLimit{5};

}  // namespace

std::string suggest_address(const Sites& sites, std::string_view query) {
  return sites.youtube_suggest + "/complete/search?" +
         url::serialize_form({{"client", "youtube"}, {"ds", "yt"}, {"hl", "en"}, {"q", std::string(query)}});
}

std::optional<std::string> suggestion_text(const json::Value& row) {
  if (!row.is_array() || row.empty() || !row[0].is_string()) return std::nullopt;
  return row[0].get<std::string>();
}

std::vector<std::string> parse_suggestions(std::string_view body) {
  std::vector<std::string> out;
  // The JSON lies between the first '(' and the last ')', so parentheses inside a suggestion do
  // not cut it short: cb(["ca",[["cat",0],["car (toy)",0]]]) gives cat and car (toy).
  const auto open = body.find('(');
  const auto close = body.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return out;
  // The parse throws no exception; a malformed body gives a discarded value, which fails the array
  // test below and leaves the list empty.
  const auto doc = json::Value::parse(body.substr(open + 1, close - open - 1), nullptr, false);
  if (!doc.is_array() || doc.size() < 2 || !doc[1].is_array()) return out;
  for (const auto& row : doc[1]) {
    if (auto text = suggestion_text(row)) out.push_back(std::move(*text));
    // Rows that hold no text are skipped and do not count toward the limit.
    if (out.size() == kMaxSuggestions) break;
  }
  return out;
}

std::vector<std::string> search_suggest(SearchClient& client, const Sites& sites, std::string_view query) {
  const std::string_view words = text::trim(query);
  if (words.empty()) return {};
  net::Request request{.url = suggest_address(sites, words)};
  request.total_timeout = kSuggestLimit;
  auto reply = client.send(request);
  // The status code is not checked; an error page fails to parse and gives no suggestions.
  if (!reply || !reply->body_error.empty()) return {};
  const std::string* type = reply->header("Content-Type");
  // With no Content-Type header, no charset name is handed to the decoder.
  return parse_suggestions(text::decode_to_utf8(reply->body, type ? text::charset_of(*type) : std::string()));
}

json::Value quick_preview(const Sites& sites, std::string_view link) {
  if (!workers::is_youtube_host(link)) return nullptr;
  const std::string address =
      sites.youtube + "/oembed?" + url::serialize_form({{"format", "json"}, {"url", std::string(link)}});
  net::ClientOptions options;  // the library's defaults: no browser identity, nothing shared
  options.connect_timeout = std::chrono::milliseconds(0);
  options.total_timeout = kPreviewLimit;
  net::HttpClient client(options);
  net::Request request{.url = address};
  request.read_body = true;
  auto reply = client.get(request);
  // Replies with a 4xx or 5xx status count as failures, as do transport and body errors.
  if (!reply || !reply->body_error.empty() || (reply->status >= 400 && reply->status <= 599)) return nullptr;
  const auto doc = json::Value::parse(reply->body, nullptr, false);
  if (doc.is_discarded()) return nullptr;
  auto copy = [&](std::string_view key) {
    const json::Value* m = member(doc, key);
    return m ? *m : json::Value(nullptr);
  };
  return json::Value{{"thumbnail", copy("thumbnail_url")}, {"title", copy("title")}, {"uploader", copy("author_name")}};
}

}  // namespace kivo::search
