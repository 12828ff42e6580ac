#pragma once
// The followed channels: the Follow record, follows.json and the one shared FollowStore.
//
// Locks: `list_mutex` guards `list` and `file`; it is held for one copy, one change or one whole
// save (serialisation, write and rename), never while a channel is read or videos are queued.
// `check_mutex` guards nothing but marks a check under way; whoever takes both takes it first.
// Any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fs/known_state_file.h"
#include "fs/state_file.h"
#include "json/record.h"

namespace kivo::follow {

// One followed listing (a channel's video tab, say).
struct Follow {
  std::string id;                 // "f" + creation time in Unix ms
  std::string url;                // as the user gave it, trimmed; normalised at every use
  std::string name;
  std::string kind;               // "video" or "audio"
  std::vector<std::string> seen;  // listing ids already known, oldest first
  std::int64_t added = 0;
  std::int64_t lastCheck = 0;
  std::int64_t lastNew = 0;       // 0: never queued anything
  std::uint32_t downloaded = 0;   // videos queued in all; wraps
  std::string error;              // of the last check; empty when it went well

  bool operator==(const Follow&) const = default;
};

struct FollowStore {
  explicit FollowStore(const std::filesystem::path& follows_json);

  const std::filesystem::path path;  // follows.json
  std::mutex list_mutex;
  std::vector<Follow> list;  // in the order added
  fs::KnownStateFile file;   // follows.json as last written (or found at start)
  std::mutex check_mutex;
};

// follows.json's text: an indented array of Follow objects, no final line break.
std::string follows_json(const std::vector<Follow>& list);
// Reads follows.json's text; one bad follow refuses the whole list.
std::expected<std::vector<Follow>, std::string> parse_follows_json(std::string_view text);

// The store for <data_dir>/follows.json, with the file's list or an empty one. Whatever is there
// but cannot be read as a list is kept aside as follows.json.bad-<time> (fs/state_file.h).
// Never fails.
std::shared_ptr<FollowStore> load_follows(const std::filesystem::path& data_dir);
// Writes follows.json through a temporary file under the list lock; gives the error when it could
// not be written. `if_refused`: whether the list stays as it is all the same (then the beat writes
// it once it can) or the caller takes its change back.
std::expected<void, std::string> save_follows(
    FollowStore& store, fs::KnownStateFile::IfRefused if_refused = fs::KnownStateFile::IfRefused::owed);
// A copy of the list.
std::vector<Follow> list_follows(FollowStore& store);
// Drops every follow with exactly this id, then saves (also when nothing was dropped). When
// follows.json cannot be written the error says why and the list stays as it was.
std::expected<void, std::string> remove_follow(FollowStore& store, std::string_view id);
// The beat: when follows.json is not what the store last wrote (or the start found) nor a list
// the next start would read, because another program emptied, removed or replaced it or made it
// unreadable, or when a list that stays could not be saved, the list is written in its place
// (fs/known_state_file.h). A list written there by hand stays for the next start.
void keep_follows_file(FollowStore& store);

}  // namespace kivo::follow

template <>
struct kivo::json::RecordInfo<kivo::follow::Follow> {
  using F = kivo::follow::Follow;
  static constexpr std::string_view name = "Follow";
  static constexpr std::size_t min_array = 0;
  static constexpr auto fields = std::tuple{
      field("id", &F::id),
      field("url", &F::url),
      field("name", &F::name),
      field("kind", &F::kind),
      field("seen", &F::seen),
      field("added", &F::added),
      field("lastCheck", &F::lastCheck),
      field("lastNew", &F::lastNew),
      field("downloaded", &F::downloaded),
      field("error", &F::error),
  };
  static F defaults() { return F{}; }
};
