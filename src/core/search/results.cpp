/*
 * Builds the JSON object a page of hits is sent as, and reads the sites' replies leniently.
 * member, string_field and at_path find values without throwing. whole_count and whole_seconds
 * turn JSON numbers into unsigned counts. dedupe_by_id and is_short_item sort out the hits a
 * producer has collected.
 */
#include "search/results.h"

#include <limits>
#include <set>

namespace kivo::search {

json::Value page_json(const SearchPage& page) {
  json::Value out = json::Value::object();
  out["items"] = json::Value::array();
  for (const auto& item : page.items) out["items"].push_back(item);
  // An absent token is written as JSON null, so the key "next" is always present.
  out["next"] = page.next ? json::Value(*page.next) : json::Value(nullptr);
  return out;
}

const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string string_field(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

const json::Value* at_path(const json::Value& v, std::string_view pointer) {
  const json::Value* here = &v;
  while (!pointer.empty()) {
    // Each reference token must start with '/', so "a/b" fails at once, while the empty pointer
    // returns `v` itself.
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const auto slash = pointer.find('/');
    std::string token(pointer.substr(0, slash));
    pointer = slash == std::string_view::npos ? std::string_view{} : pointer.substr(slash);
    // "~1" stands for "/" and "~0" for "~" inside a key.
    for (std::size_t i = 0; (i = token.find('~', i)) != std::string::npos; ++i)
      if (i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1'))
        token.replace(i, 2, token[i + 1] == '0' ? "~" : "/");
    if (here->is_object()) {
      auto it = here->find(token);
      if (it == here->end()) return nullptr;
      here = &*it;
    } else if (here->is_array()) {
      // Array indexes take JSON Pointer's form: digits only and no leading zero ("01" fails, "0"
      // passes). Nine digits at most keep index * 10 from overflowing.
      if (token.empty() || token.size() > 9 || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= here->size()) return nullptr;
      here = &(*here)[index];
    } else {
      return nullptr;
    }
  }
  return here;
}

std::uint64_t whole_count(const json::Value* v) {
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  return 0;
}

std::uint64_t whole_seconds(const json::Value* v) {
  if (!v || !v->is_number()) return 0;
  if (!v->is_number_float()) return whole_count(v);
  const double d = v->get<double>();
  // The negated test also sends NaN to 0; 12.9 gives 12.
  if (!(d > 0)) return 0;
  // 2^64 is the first double past the uint64 range, where the cast would be undefined.
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

void dedupe_by_id(std::vector<json::Value>& items) {
  std::set<std::string> seen;
  // insert's second is false for an id already seen, so only later duplicates are erased and the
  // order is kept. Hits without a text id all share "", and only the first of them stays.
  std::erase_if(items, [&](const json::Value& item) { return !seen.insert(string_field(item, "id")).second; });
}

bool is_short_item(const json::Value& item) { return string_field(item, "kind") == "short"; }

}  // namespace kivo::search
