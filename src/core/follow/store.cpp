#include "follow/store.h"

#include <algorithm>

#include "fs/state_file.h"

namespace kivo::follow {

std::string follows_json(const std::vector<Follow>& list) { return json::write_record_list_pretty(list); }

std::expected<std::vector<Follow>, std::string> parse_follows_json(std::string_view text) {
  return json::read_record_list_text<Follow>(text);
}

FollowStore::FollowStore(const std::filesystem::path& follows_json)
    : path(follows_json),
      file(follows_json, fs::kListFileLimit, [](std::string_view text) { return parse_follows_json(text).has_value(); }) {}

std::shared_ptr<FollowStore> load_follows(const std::filesystem::path& data_dir) {
  auto store = std::make_shared<FollowStore>(data_dir / "follows.json");
  // The next save would otherwise wipe every follow of a file that could not be read.
  if (auto read = fs::load_state_file(store->path, fs::kListFileLimit, parse_follows_json); read.value)
    store->list = std::move(*read.value);
  store->file.found_at_start();
  return store;
}

namespace {

// Under the list lock.
std::expected<void, std::string> save_locked(FollowStore& store, const std::vector<Follow>& list,
                                             fs::KnownStateFile::IfRefused if_refused) {
  if (auto saved = store.file.save(follows_json(list), if_refused); !saved)
    return std::unexpected("Could not save the followed channels: " + saved.error());
  return {};
}

}  // namespace

std::expected<void, std::string> save_follows(FollowStore& store, fs::KnownStateFile::IfRefused if_refused) {
  // Held across the write so that saves never overlap and the file always holds a list that was.
  std::lock_guard lock(store.list_mutex);
  return save_locked(store, store.list, if_refused);
}

std::vector<Follow> list_follows(FollowStore& store) {
  std::lock_guard lock(store.list_mutex);
  return store.list;
}

std::expected<void, std::string> remove_follow(FollowStore& store, std::string_view id) {
  std::lock_guard lock(store.list_mutex);
  std::vector<Follow> left = store.list;
  std::erase_if(left, [&](const Follow& f) { return f.id == id; });
  // Made only once follows.json holds it: a follow that comes back at the next start was never
  // gone.
  if (auto saved = save_locked(store, left, fs::KnownStateFile::IfRefused::unchanged); !saved) return saved;
  store.list = std::move(left);
  return {};
}

void keep_follows_file(FollowStore& store) {
  std::lock_guard lock(store.list_mutex);
  store.file.keep([&] { return follows_json(store.list); });
}

}  // namespace kivo::follow
