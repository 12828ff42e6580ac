/*
 * Builds and sends YouTube web-client requests and reads the layout trees they return into flat
 * hit objects. collect walks a search reply depth first, hands each videoRenderer or
 * shortsLockupViewModel to its reader and remembers the last continuation token. related_results
 * instead reads the fixed side-column list of a watch-next reply, through lockup_result or
 * video_renderer_result. Every recursive walk stops past kMaxWalkDepth, and channel links only
 * ever come through channel_link. search_related ties the pieces together: it checks the id, sends
 * the next request and filters the video itself out of the hits.
 */
#include "search/innertube.h"

#include <clocale>
#include <cwctype>
#include <limits>

#include "text/ascii.h"
#include "text/unicode.h"

namespace kivo::search {
namespace {

// Sent both in the body's client context and in the version header, so the two always agree.
constexpr std::string_view kClientVersion = "2.20251105.01.00";

std::string watch_link(const Sites& s, std::string_view id) { return s.youtube + "/watch?v=" + std::string(id); }
std::string shorts_link(const Sites& s, std::string_view id) { return s.youtube + "/shorts/" + std::string(id); }
// For example, id "abc123" and name "mqdefault.jpg" give <thumbnail host>/vi/abc123/mqdefault.jpg.
std::string picture(const Sites& s, std::string_view id, std::string_view name) {
  return s.youtube_thumbnails + "/vi/" + std::string(id) + "/" + std::string(name);
}

// Only a path on the site itself becomes a channel link: "//host/..." or "https://..." in a reply
// would otherwise send the follow button to another host.
std::string channel_link(const Sites& s, std::string_view path) {
  // A relative or empty path also gives "", which the readers store as an empty channelUrl.
  if (!path.starts_with('/') || path.starts_with("//")) return {};
  return s.youtube + std::string(path);
}

const json::Value* text_at(const json::Value& v, std::string_view pointer) {
  // Like at_path, but only a string counts; a member of any other type reads as absent.
  const json::Value* found = at_path(v, pointer);
  return found && found->is_string() ? found : nullptr;
}

// True when a key or a text anywhere inside `v` holds `needle` (the same as looking for it in the
// value written out as compact JSON: letters are never escaped, and tokens never run together).
bool mentions(const json::Value& v, std::string_view needle, int depth = 0) {
  // Past the depth limit the answer is "not found", so a needle buried deeper than kMaxWalkDepth
  // is missed.
  if (depth > kMaxWalkDepth) return false;
  // This is a substring match, so "LIVE" is also found inside a longer text such as
  // "BADGE_STYLE_TYPE_LIVE_NOW".
  if (v.is_string()) return v.get_ref<const std::string&>().find(needle) != std::string::npos;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.key().find(needle) != std::string::npos || mentions(it.value(), needle, depth + 1)) return true;
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (mentions(e, needle, depth + 1)) return true;
  }
  return false;
}

// Letters in the Unicode sense, through the C library's UTF-8 character classes.
bool is_letter(char32_t c) {
  // ASCII is decided directly, without the locale, so only non-ASCII code points ever need it.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  // Created once, on the first non-ASCII character; function-local static initialisation is
  // thread-safe, and the locale is never freed.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!utf8) return true;  // without the classes an unknown character is taken for a word
  return iswalpha_l(static_cast<wint_t>(c), utf8) != 0;
}

// A bare count such as "1.2M" (digits, separators and the K/M/B suffixes only).
bool is_bare_count(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // next_code_point advances i past each decoded character.
    const char32_t c = text::next_code_point(text, i);
    // "1.2M" and "3,456" pass, because digits, dots, commas and spaces are not letters, while
    // "1.2M views" fails on 'v'. An empty text passes too.
    if (is_letter(c) && c != 'K' && c != 'M' && c != 'B' && c != 'k' && c != 'm' && c != 'b') return false;
  }
  return true;
}

std::optional<std::string> canonical_base_url(const json::Value& v, int depth) {
  if (depth > kMaxWalkDepth) return std::nullopt;
  if (v.is_object()) {
    // An object's own canonicalBaseUrl wins over anything nested in it; only then are its members
    // searched, in order.
    if (const json::Value* own = member(v, "canonicalBaseUrl"); own && own->is_string()) return own->get<std::string>();
    for (const auto& [key, value] : v.items())
      if (auto hit = canonical_base_url(value, depth + 1)) return hit;
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (auto hit = canonical_base_url(e, depth + 1)) return hit;
  }
  return std::nullopt;
}

void collect(const Sites& s, const json::Value& v, std::vector<json::Value>& items, std::optional<std::string>& token,
             int depth) {
  if (depth > kMaxWalkDepth) return;
  if (v.is_array()) {
    // Array elements are visited in order, so hits keep their document order.
    for (const auto& e : v) collect(s, e, items, token, depth + 1);
    return;
  }
  if (!v.is_object()) return;
  // A recognised renderer is read and not descended into further.
  if (const json::Value* r = member(v, "videoRenderer")) {
    if (auto item = video_renderer_result(s, *r)) items.push_back(std::move(*item));
    return;
  }
  if (const json::Value* r = member(v, "shortsLockupViewModel")) {
    if (auto item = shorts_result(s, *r)) items.push_back(std::move(*item));
    return;
  }
  // A continuation with a token replaces any earlier one, so the last in document order wins. One
  // without a token falls through and is walked like any other object.
  if (const json::Value* r = member(v, "continuationItemRenderer")) {
    if (const json::Value* t = text_at(*r, "/continuationEndpoint/continuationCommand/token")) {
      token = t->get<std::string>();
      return;
    }
  }
  // Any other object is searched through all of its members.
  for (const auto& [key, value] : v.items()) collect(s, value, items, token, depth + 1);
}

bool is_video_id(std::string_view id) {
  // The id must have 6 to 20 characters from A-Z a-z 0-9 - _: "abc_123" passes, while "abc" (too
  // short) and "a/b/c/d" fail.
  if (id.size() < 6 || id.size() > 20) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

}  // namespace

net::Request web_client_request(const Sites& sites, Endpoint endpoint, const WebClientAsk& ask) {
  // With ask {"query", "rain"} the body is {"context":{"client":{...}},"query":"rain"}.
  json::Value body = {
      {"context", {{"client", {{"clientName", "WEB"}, {"clientVersion", kClientVersion}, {"hl", "en"}}}}},
      {ask.member, ask.value},
  };
  net::Request request;
  // prettyPrint=false asks for a compact reply.
  request.url = sites.youtube + (endpoint == Endpoint::search ? "/youtubei/v1/search" : "/youtubei/v1/next") +
                "?prettyPrint=false";
  request.headers = {{"X-Youtube-Client-Name", "1"},
                     {"X-Youtube-Client-Version", std::string(kClientVersion)},
                     {"Origin", sites.youtube},
                     {"Content-Type", "application/json"}};
  // The body is dumped compact with non-ASCII kept as is; the replace handler substitutes invalid
  // UTF-8 instead of making the dump fail.
  request.post_body = body.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  return request;
}

std::expected<json::Value, std::string> web_client_call(SearchClient& client, const Sites& sites, Endpoint endpoint,
                                                        const WebClientAsk& ask) {
  return json_reply(client.send(web_client_request(sites, endpoint, ask)), "YouTube");
}

std::string node_text(const json::Value* node) {
  // A null or non-object node reads as "".
  if (!node || !node->is_object()) return {};
  if (const json::Value* t = member(*node, "simpleText"); t && t->is_string()) return t->get<std::string>();
  if (const json::Value* t = member(*node, "content"); t && t->is_string()) return t->get<std::string>();
  // Runs are joined with no separator: [{"text":"1.2M"},{"text":" views"}] gives "1.2M views".
  // Runs without a string text are skipped.
  if (const json::Value* runs = member(*node, "runs"); runs && runs->is_array()) {
    std::string out;
    for (const auto& run : *runs)
      if (const json::Value* t = member(run, "text"); t && t->is_string()) out += t->get_ref<const std::string&>();
    return out;
  }
  return {};
}

std::uint64_t parse_clock_duration(std::string_view text) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  while (true) {
    const auto colon = text.find(':');
    std::string_view field = text::trim(text.substr(0, colon));
    if (field.starts_with('+')) field.remove_prefix(1);
    std::uint64_t value = 0;
    bool ok = !field.empty();
    for (char c : field) {
      // value × 10 + d fits exactly when value ≤ (max − d) / 10. A field that would overflow, or
      // that holds any non-digit, counts as 0 rather than failing the whole text.
      if (c < '0' || c > '9' || value > (kMax - static_cast<std::uint64_t>(c - '0')) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!ok) value = 0;
    // total × 60 + value saturates at the maximum. For "1:02:03" the total goes 1, then 62, then
    // 3723; " +5 : 07" gives 307; "LIVE" is one bad field and gives 0.
    total = total > (kMax - value) / 60 ? kMax : total * 60 + value;
    // Without another colon the field just read was the last one.
    if (colon == std::string_view::npos) return total;
    text = text.substr(colon + 1);
  }
}

std::optional<std::string> find_canonical_base_url(const json::Value& v) { return canonical_base_url(v, 0); }

std::optional<json::Value> video_renderer_result(const Sites& sites, const json::Value& v) {
  const json::Value* id_value = member(v, "videoId");
  // A missing or non-string videoId means the item is skipped.
  if (!id_value || !id_value->is_string()) return std::nullopt;
  const std::string id = id_value->get<std::string>();
  const std::string length = node_text(member(v, "lengthText"));
  const json::Value* badges = member(v, "badges");
  // A hit is live only when it has no length text and a badge mentions LIVE somewhere; its
  // duration then parses from "" as 0.
  const bool live = length.empty() && badges && mentions(*badges, "LIVE");
  // The short view count is preferred, with the full one as the fallback.
  std::string views = node_text(member(v, "shortViewCountText"));
  if (views.empty()) views = node_text(member(v, "viewCountText"));
  // The channel link is taken only from the first owner run.
  const json::Value* base = text_at(v, "/ownerText/runs/0/navigationEndpoint/browseEndpoint/canonicalBaseUrl");
  return json::Value{
      {"channel", node_text(member(v, "ownerText"))},
      {"channelUrl", base ? channel_link(sites, base->get_ref<const std::string&>()) : std::string()},
      {"duration", parse_clock_duration(length)},
      {"id", id},
      {"kind", live ? "live" : "video"},
      {"published", node_text(member(v, "publishedTimeText"))},
      {"thumbnail", picture(sites, id, "mqdefault.jpg")},
      {"title", node_text(member(v, "title"))},
      {"url", watch_link(sites, id)},
      {"views", views},
  };
}

std::optional<json::Value> lockup_result(const Sites& sites, const json::Value& v) {
  // Any contentType other than LOCKUP_CONTENT_TYPE_VIDEO gives nothing.
  if (string_field(v, "contentType") != "LOCKUP_CONTENT_TYPE_VIDEO") return std::nullopt;
  const json::Value* id_value = member(v, "contentId");
  const json::Value* m = at_path(v, "/metadata/lockupMetadataViewModel");
  if (!id_value || !id_value->is_string() || !m) return std::nullopt;
  const std::string id = id_value->get<std::string>();

  // Each metadata row keeps its place even when it has no texts, so the positions stay fixed:
  // rows[0][0] is read as the channel, rows[1][0] as the views and rows[1][1] as the publication
  // text.
  std::vector<std::vector<std::string>> rows;
  if (const json::Value* list = at_path(*m, "/metadata/contentMetadataViewModel/metadataRows"); list && list->is_array()) {
    for (const auto& row : *list) {
      std::vector<std::string> texts;
      if (const json::Value* parts = member(row, "metadataParts"); parts && parts->is_array())
        for (const auto& part : *parts)
          if (std::string t = node_text(member(part, "text")); !t.empty()) texts.push_back(std::move(t));
      rows.push_back(std::move(texts));
    }
  }

  // Only the first overlay whose first badge has a text is used, e.g. "12:34" or "LIVE".
  std::optional<std::string> badge;
  if (const json::Value* overlays = at_path(v, "/contentImage/thumbnailViewModel/overlays");
      overlays && overlays->is_array()) {
    for (const auto& overlay : *overlays)
      if (const json::Value* t = text_at(overlay, "/thumbnailBottomOverlayViewModel/badges/0/thumbnailBadgeViewModel/text")) {
        badge = t->get<std::string>();
        break;
      }
  }
  // The comparison ignores ASCII case, so "LIVE" and "Live" both count.
  const bool live = badge && text::iequals_ascii(*badge, "live");

  const std::string channel = !rows.empty() && !rows[0].empty() ? rows[0][0] : std::string();
  std::string view_text, published;
  if (rows.size() >= 2) {
    if (!rows[1].empty()) view_text = rows[1][0];
    if (rows[1].size() >= 2) published = rows[1][1];
  }
  // A bare count gains " views", so "1.2M" becomes "1.2M views". A text that already has letters,
  // such as "1.2M views", stays as it is, and live hits never gain the suffix.
  const std::string views = !live && !view_text.empty() && is_bare_count(view_text) ? view_text + " views" : view_text;
  // The channel path is searched anywhere in the metadata, and the first one found depth first is
  // used.
  const auto base = find_canonical_base_url(*m);

  // The duration is parsed from the badge ("12:34" gives 754 s); live hits and hits without a
  // badge get 0.
  return json::Value{
      {"channel", channel},
      {"channelUrl", base ? channel_link(sites, *base) : std::string()},
      {"duration", live || !badge ? 0 : parse_clock_duration(*badge)},
      {"id", id},
      {"kind", live ? "live" : "video"},
      {"published", published},
      {"thumbnail", picture(sites, id, "mqdefault.jpg")},
      {"title", node_text(member(*m, "title"))},
      {"url", watch_link(sites, id)},
      {"views", views},
  };
}

std::optional<json::Value> shorts_result(const Sites& sites, const json::Value& v) {
  // The id is read from the tap command first, with the inline player command as the fallback.
  const json::Value* id_value = at_path(v, "/onTap/innertubeCommand/reelWatchEndpoint/videoId");
  if (!id_value) id_value = at_path(v, "/inlinePlayerData/onVisible/innertubeCommand/watchEndpoint/videoId");
  if (!id_value || !id_value->is_string()) return std::nullopt;
  const std::string id = id_value->get<std::string>();
  // The reply's own first thumbnail source is used when present; otherwise the hqdefault picture
  // is built from the id.
  const json::Value* own = text_at(v, "/thumbnail/sources/0/url");
  return json::Value{
      {"channel", ""},
      {"duration", 0},
      {"id", id},
      {"kind", "short"},
      {"published", ""},
      {"thumbnail", own ? own->get<std::string>() : picture(sites, id, "hqdefault.jpg")},
      {"title", node_text(at_path(v, "/overlayMetadata/primaryText"))},
      {"url", shorts_link(sites, id)},
      {"views", node_text(at_path(v, "/overlayMetadata/secondaryText"))},
  };
}

void collect_innertube_results(const Sites& sites, const json::Value& v, std::vector<json::Value>& items,
                               std::optional<std::string>& token) {
  // The token is only written when a continuation is found, so a caller's earlier value survives a
  // reply that has none.
  collect(sites, v, items, token, 0);
}

std::vector<json::Value> related_results(const Sites& sites, const json::Value& reply, std::string_view id) {
  std::vector<json::Value> items;
  // A reply without this list gives no hits rather than an error.
  const json::Value* results = at_path(reply, "/contents/twoColumnWatchNextResults/secondaryResults/secondaryResults/results");
  if (!results || !results->is_array()) return items;
  for (const auto& element : *results) {
    if (!element.is_object()) continue;
    std::optional<json::Value> item;
    // The first matching form wins; elements of other forms, or ones their reader refuses, are
    // skipped.
    if (const json::Value* l = member(element, "lockupViewModel")) item = lockup_result(sites, *l);
    else if (const json::Value* c = member(element, "compactVideoRenderer")) item = video_renderer_result(sites, *c);
    else if (const json::Value* r = member(element, "videoRenderer")) item = video_renderer_result(sites, *r);
    // The video the reply is about is left out, even if it shows up in its own side column.
    if (item && string_field(*item, "id") != id) items.push_back(std::move(*item));
  }
  return items;
}

std::expected<std::vector<json::Value>, std::string> search_related(SearchClient& client, const Sites& sites,
                                                                   std::string_view id) {
  // The trimmed id is both checked and sent, so surrounding spaces never reach the request.
  const std::string_view trimmed = text::trim(id);
  if (!is_video_id(trimmed)) return std::unexpected(std::string("Not a YouTube video."));
  auto reply = web_client_call(client, sites, Endpoint::next, {"videoId", std::string(trimmed)});
  if (!reply) return std::unexpected(reply.error());
  return related_results(sites, *reply, trimmed);
}

}  // namespace kivo::search
