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
    (void)fs::save_state_file(file_, json::dump(all), fs::kSmallStateFileLimit);
  }
  return news;
}

std::int64_t ExtensionSeen::last_seen(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(id);
  return it == seen_.end() ? 0 : it->second;
}

namespace {

// A map of browser ids to Unix milliseconds; anything else is no record of ours.
std::expected<SeenMap, std::string> parse_seen(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value || !value->is_object()) return std::unexpected("not an object");
  SeenMap seen;
  for (const auto& [k, v] : value->items()) {
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX))
      return std::unexpected("not a time: " + k);
    seen[k] = v.get<std::int64_t>();
  }
  return seen;
}

}  // namespace

std::shared_ptr<ExtensionSeen> load_extension_seen(const std::filesystem::path& file) {
  auto read = fs::load_state_file(file, fs::kSmallStateFileLimit, parse_seen);
  return std::make_shared<ExtensionSeen>(file, read.value ? std::move(*read.value) : SeenMap{});
}

bool mark_extension_seen(ExtensionSeen& seen, std::string_view id) { return seen.mark(id, clock::now_ms()); }

}  // namespace kivo::bridge
