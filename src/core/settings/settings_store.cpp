#include "settings/settings_store.h"

#include "fs/paths.h"

namespace kivo::settings {

SettingsStore::SettingsStore(Settings settings, std::filesystem::path file)
    : settings_(std::move(settings)), file_(std::move(file)) {}

Settings SettingsStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

Settings SettingsStore::replace(Settings s, std::expected<void, std::string>& saved) {
  sanitize_settings(s);
  if (!fs::is_absolute(s.downloadDir)) s.downloadDir = snapshot().downloadDir;
  saved = save_settings_file(s, file_);
  {
    std::lock_guard lock(mutex_);
    settings_ = s;
  }
  return s;
}

Settings SettingsStore::apply(Settings s) {
  std::expected<void, std::string> saved;
  return replace(std::move(s), saved);
}

std::expected<Settings, std::string> SettingsStore::apply_and_save(Settings s) {
  std::expected<void, std::string> saved;
  Settings stored = replace(std::move(s), saved);
  if (!saved) return std::unexpected(saved.error());
  return stored;
}

Settings SettingsStore::update(const std::function<void(Settings&)>& change) {
  Settings s = snapshot();
  change(s);
  return apply(std::move(s));
}

}  // namespace kivo::settings
