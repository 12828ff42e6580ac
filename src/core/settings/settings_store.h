#pragma once
// The live settings: one copy behind its own lock, and settings.json behind it. The download
// manager holds the store; everyone else works on snapshots. Any thread: the lock guards one read
// or one replacement and is never held across the file write.
#include <expected>
#include <filesystem>
#include <string>
#include <functional>
#include <mutex>

#include "settings/settings.h"

namespace kivo::settings {

class SettingsStore {
 public:
  // `settings` as loaded (already repaired); `file` is where apply() writes them.
  SettingsStore(Settings settings, std::filesystem::path file);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  Settings snapshot() const;
  // Repairs `s`, keeps the download folder in use when the new one is blank, writes settings.json,
  // replaces the live copy, and gives the record as stored (a failed write is ignored).
  Settings apply(Settings s);
  // As apply(), giving the error when settings.json could not be written (the live copy is
  // replaced all the same: the settings hold until the program ends).
  std::expected<Settings, std::string> apply_and_save(Settings s);
  // apply() of a snapshot as `change` leaves it.
  Settings update(const std::function<void(Settings&)>& change);

 private:
  Settings replace(Settings s, std::expected<void, std::string>& saved);

  mutable std::mutex mutex_;
  Settings settings_;
  const std::filesystem::path file_;
};

}  // namespace kivo::settings
