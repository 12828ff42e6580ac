/*
 * Keeps the live Settings under mutex_ and settings.json through a KnownStateFile under
 * file_mutex_. Each change is repaired and written under the file lock, then swapped in under the
 * settings lock.
 */
#include "settings/settings_store.h"

#include "fs/paths.h"
#include "fs/state_file.h"

namespace kivo::settings {

// The file accepts any text that parse_settings_json reads, whether or not repairs would change
// it.
SettingsStore::SettingsStore(Settings settings, std::filesystem::path file)
    : settings_(std::move(settings)),
      file_(std::move(file), fs::kSmallStateFileLimit,
            [](std::string_view text) { return parse_settings_json(text).has_value(); }) {
  file_.found_at_start();
}

Settings SettingsStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

Settings SettingsStore::repaired(Settings s) const {
  sanitize_settings(s);
  // snapshot takes the settings lock inside the file lock, which keeps the lock order.
  if (!fs::is_absolute(s.downloadDir)) s.downloadDir = snapshot().downloadDir;
  return s;
}

std::expected<Settings, std::string> SettingsStore::apply_and_save(Settings s) {
  std::lock_guard file(file_mutex_);
  s = repaired(std::move(s));
  if (auto saved = file_.save(settings_json(s), fs::KnownStateFile::IfRefused::unchanged); !saved)
    return std::unexpected("Could not save the settings: " + saved.error());
  std::lock_guard lock(mutex_);
  settings_ = s;
  return s;
}

Settings SettingsStore::apply(Settings s) {
  std::lock_guard file(file_mutex_);
  // The write's result is dropped; with owed, keep_file writes the live settings again later.
  s = repaired(std::move(s));
  (void)file_.save(settings_json(s), fs::KnownStateFile::IfRefused::owed);
  std::lock_guard lock(mutex_);
  settings_ = s;
  return s;
}

Settings SettingsStore::update(const std::function<void(Settings&)>& change) {
  // The snapshot is taken before the file lock, so change runs while no lock is held.
  Settings s = snapshot();
  change(s);
  return apply(std::move(s));
}

void SettingsStore::keep_file() {
  std::lock_guard file(file_mutex_);
  // Writes whatever settings are live when keep_file acts.
  file_.keep([&] { return settings_json(snapshot()); });
}

}  // namespace kivo::settings
