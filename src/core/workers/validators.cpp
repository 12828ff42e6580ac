/*
 * Turns an answer's ETag and Last-Modified into text for aria2c. validator_of prefers any
 * non-empty ETag, and condition_of takes one only when it is strong.
 */
#include "workers/validators.h"

#include <fmt/format.h>

#include "net/header.h"

namespace kivo::workers {
namespace {

// An entity tag that takes part in strong comparison: quoted, not marked weak ("W/").
bool strong_entity_tag(std::string_view tag) {
  if (tag.size() < 2 || !tag.starts_with('"') || !tag.ends_with('"')) return false;
  // Example: "\"abc\"" is strong; "W/\"abc\"" lacks the leading quote and "\"a b\"" holds a space.
  return tag.substr(1, tag.size() - 2).find_first_of("\" \t") == std::string_view::npos;
}

}  // namespace

bool date_names_the_file(std::string_view last_modified, std::string_view date) {
  const auto modified = net::parse_http_date(last_modified);
  const auto answered = net::parse_http_date(date);
  return modified && answered && *modified + 1 <= *answered;
}

std::string validator_of(std::string_view etag, std::string_view last_modified) {
  if (!etag.empty()) return fmt::format("ETag: {}", etag);
  if (!last_modified.empty()) return fmt::format("Last-Modified: {}", last_modified);
  return {};
}

std::string condition_of(std::string_view etag, std::string_view last_modified) {
  if (strong_entity_tag(etag)) return fmt::format("If-Match: {}", etag);
  if (!last_modified.empty()) return fmt::format("If-Unmodified-Since: {}", last_modified);
  return {};
}

}  // namespace kivo::workers
