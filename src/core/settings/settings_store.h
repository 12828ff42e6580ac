#pragma once
// The live settings: one copy behind its own lock, and settings.json behind it. The download
// manager holds the store; everyone else works on snapshots. A change takes effect once
// settings.json holds it; and settings.json is kept as the store last wrote it, or as the user
// wrote it by hand (see keep_file).
//
// Any thread. The settings lock guards one read or one replacement; the file lock serialises the
// writes and checks of settings.json and is held across each (the settings lock is taken inside
// it, never the other way round).
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "fs/known_state_file.h"
#include "settings/settings.h"

namespace kivo::settings {

class SettingsStore {
 public:
  // `settings` as loaded (already repaired); `file` is settings.json, as the start left it.
  SettingsStore(Settings settings, std::filesystem::path file);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  Settings snapshot() const;
  // Repairs `s`, keeps the download folder in use when the new one is blank, and writes
  // settings.json; only once it is written does the record replace the live copy, and it is given
  // as stored. When it cannot be written the error says why and nothing changes.
  std::expected<Settings, std::string> apply_and_save(Settings s);
  // As apply_and_save, for a change that holds whatever the disk says (the end of an after-done
  // action must not be repeated): the live copy is replaced also when the write failed, and
  // settings.json is written again by keep_file.
  Settings apply(Settings s);
  // apply() of a snapshot as `change` leaves it.
  Settings update(const std::function<void(Settings&)>& change);
  // The beat: when settings.json is not what the store last wrote (or the start found) nor a
  // record the next start would read, because another program emptied, removed or replaced it or
  // made it unreadable, or when a change that holds (apply) could not be written, the live
  // settings are written in its place. A record written there by hand stays for the next start.
  void keep_file();

 private:
  // Under the file lock: the record as it would be stored.
  Settings repaired(Settings s) const;

  mutable std::mutex mutex_;
  Settings settings_;
  std::mutex file_mutex_;
  fs::KnownStateFile file_;  // under file_mutex_
};

}  // namespace kivo::settings
