#include "bridge/extension_seen.h"

#include "clock/clock.h"
#include "fs/state_file.h"
#include "json/parse.h"
#include "json/write.h"

namespace kivo::bridge {

bool ExtensionSeen::mark(std::string_view id, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(id);
  // Signed difference: a time in the future (the clock was set back) is no news.
  const bool news = it == seen_.end() || now_ms - it->second > kSeenQuietMs;
  if (it == seen_.end()) seen_.emplace(std::string(id), now_ms);
  else it->second = now_ms;
  if (news) {
    // Saved under the lock (rarely: once per quiet time), so two saves never share the temporary file.
    json::Value all = json::Value::object();
    for (const auto& [k, v] : seen_) all[k] = v;
    (void)fs::write_replacing(file_, json::dump(all));
  }
  return news;
}

std::int64_t ExtensionSeen::last_seen(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(id);
  return it == seen_.end() ? 0 : it->second;
}

std::shared_ptr<ExtensionSeen> load_extension_seen(const std::filesystem::path& file) {
  SeenMap seen;
  if (auto bytes = fs::read_whole(file)) {
    auto value = json::parse_strict(*bytes);
    if (value && value->is_object()) {
      for (const auto& [k, v] : value->items()) {
        if (v.is_number_integer() && (!v.is_number_unsigned() || v.get<std::uint64_t>() <= INT64_MAX)) {
          seen[k] = v.get<std::int64_t>();
        } else {
          seen.clear();
          break;
        }
      }
    }
  }
  return std::make_shared<ExtensionSeen>(file, std::move(seen));
}

bool mark_extension_seen(ExtensionSeen& seen, std::string_view id) { return seen.mark(id, clock::now_ms()); }

}  // namespace kivo::bridge
