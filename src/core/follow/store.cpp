#include "follow/store.h"

#include <algorithm>

#include "fs/state_file.h"

namespace kivo::follow {

std::string follows_json(const std::vector<Follow>& list) { return json::write_record_list_pretty(list); }

std::expected<std::vector<Follow>, std::string> parse_follows_json(std::string_view text) {
  return json::read_record_list_text<Follow>(text);
}

std::shared_ptr<FollowStore> load_follows(const std::filesystem::path& data_dir) {
  auto store = std::make_shared<FollowStore>();
  store->path = data_dir / "follows.json";
  // The next save would otherwise wipe every follow of a file that could not be read.
  if (auto read = fs::load_state_file(store->path, fs::kListFileLimit, parse_follows_json); read.value)
    store->list = std::move(*read.value);
  return store;
}

std::expected<void, std::string> save_follows(FollowStore& store) {
  // Held across the write so that saves never overlap and the file always holds a list that was.
  std::lock_guard lock(store.list_mutex);
  if (auto saved = fs::save_state_file(store.path, follows_json(store.list), fs::kListFileLimit); !saved)
    return std::unexpected("Could not save the followed channels: " + saved.error());
  return {};
}

std::vector<Follow> list_follows(FollowStore& store) {
  std::lock_guard lock(store.list_mutex);
  return store.list;
}

std::expected<void, std::string> remove_follow(FollowStore& store, std::string_view id) {
  {
    std::lock_guard lock(store.list_mutex);
    std::erase_if(store.list, [&](const Follow& f) { return f.id == id; });
  }
  return save_follows(store);
}

}  // namespace kivo::follow
