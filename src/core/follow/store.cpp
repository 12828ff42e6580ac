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
  if (auto bytes = fs::read_whole(store->path)) {
    if (auto list = parse_follows_json(*bytes)) store->list = std::move(*list);
    else fs::keep_aside_as_bad(store->path);  // the next save would otherwise wipe every follow
  }
  return store;
}

void save_follows(FollowStore& store) {
  // Held across the write so that saves never overlap and the file always holds a list that was.
  std::lock_guard lock(store.list_mutex);
  (void)fs::write_replacing(store.path, follows_json(store.list));
}

std::vector<Follow> list_follows(FollowStore& store) {
  std::lock_guard lock(store.list_mutex);
  return store.list;
}

void remove_follow(FollowStore& store, std::string_view id) {
  {
    std::lock_guard lock(store.list_mutex);
    std::erase_if(store.list, [&](const Follow& f) { return f.id == id; });
  }
  save_follows(store);
}

}  // namespace kivo::follow
