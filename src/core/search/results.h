#pragma once
// Search results as the page gets them: one JSON object per hit (keys in byte order) and the page
// of hits with its paging token, plus the lenient readers every producer shares. Replies of the
// sites are read leniently: a missing or mistyped member is an empty text or 0. Any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace kivo::search {

// The reply of a search: the hits in order and the token of the next page (none: no further page).
struct SearchPage {
  std::vector<json::Value> items;
  std::optional<std::string> next;
};

// {"items": [...], "next": text or null}.
json::Value page_json(const SearchPage& page);

// The member's text when `v` is an object whose member `key` is a string; else "".
std::string string_field(const json::Value& v, std::string_view key);
// The member when `v` is an object that has it; else nullptr.
const json::Value* member(const json::Value& v, std::string_view key);
// The value at a JSON Pointer such as "/a/b/0"; nullptr when the path does not resolve.
const json::Value* at_path(const json::Value& v, std::string_view pointer);

// A non-negative integer written without fraction or exponent; 0 for anything else.
std::uint64_t whole_count(const json::Value* v);
// A length in whole seconds from any JSON number (fraction cut off, negative 0, too large the
// largest 64-bit value); 0 for anything that is not a number.
std::uint64_t whole_seconds(const json::Value* v);

// Keeps the first hit of each id (an id that is not a text counts as "").
void dedupe_by_id(std::vector<json::Value>& items);
// True for a hit whose `kind` is the text "short".
bool is_short_item(const json::Value& item);

}  // namespace kivo::search
