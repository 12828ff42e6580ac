#pragma once
// The last-seen record: for each browser id, when its extension last reported to the bridge, in
// memory and in the data folder's extensions.json (one compact object of Unix milliseconds).
// One per process, shared by the bridge thread (which alone writes the file) and the command
// handlers (which read it). Any thread; the lock guards only the map.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kivo::bridge {

// A report counts as news when it is a browser's first or comes more than this after its last.
inline constexpr std::int64_t kSeenQuietMs = 600'000;

using SeenMap = std::map<std::string, std::int64_t, std::less<>>;

class ExtensionSeen {
 public:
  explicit ExtensionSeen(std::filesystem::path file, SeenMap seen = {})
      : file_(std::move(file)), seen_(std::move(seen)) {}

  // Records a report of `id` at `now_ms`; true when it is news, and then the file is rewritten
  // in place (a failed write is ignored: the next news writes again).
  bool mark(std::string_view id, std::int64_t now_ms);
  // When `id` last reported; 0 for never.
  std::int64_t last_seen(std::string_view id);
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
  SeenMap seen_;
};

// Reads extensions.json; a missing or unusable file gives an empty record. Never fails.
std::shared_ptr<ExtensionSeen> load_extension_seen(const std::filesystem::path& file);

// mark() at the current time.
bool mark_extension_seen(ExtensionSeen& seen, std::string_view id);

}  // namespace kivo::bridge
