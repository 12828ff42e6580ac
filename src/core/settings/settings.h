#pragma once
// The user settings: the record, its defaults and repairs, and settings.json. Values only, no
// lock: the live copy is kept in a SettingsStore (settings/settings_store.h). Any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.h"

namespace kivo::settings {

struct Settings {
  std::string downloadDir;
  std::uint32_t maxConcurrent = 3;
  std::string defaultQuality = "1080";
  std::string defaultKind = "video";
  std::string videoFormat = "mp4";
  std::string audioFormat = "mp3";
  bool preferH264 = true;
  bool turbo = true;
  std::uint32_t connections = 16;
  bool embedSubs = false;
  std::string subLangs = "en.*,hi,ur";
  std::string cookiesBrowser;
  bool closeToTray = true;
  bool watchClipboard = true;
  bool quickAdd = false;
  std::uint32_t speedLimitKb = 0;
  bool autostartInitialized = false;
  bool extPrompted = false;
  std::string lastVersion;
  bool autoFolders = true;
  std::string scheduleTime = "02:00";
  std::string afterDone;

  bool operator==(const Settings&) const = default;
};

// The record with every default.
Settings default_settings();

// Repairs out-of-range and unknown values in place.
void sanitize_settings(Settings& s);

// Reads settings.json; a missing, unusable or rejected file gives the defaults (an unusable or
// rejected one is kept aside as settings.json.bad-<time>, so the next save cannot destroy it, and
// counts as autostart already set up). A downloadDir that is not absolute becomes
// `default_download_dir`. Never fails.
Settings load_settings(const std::filesystem::path& file, const std::filesystem::path& default_download_dir);

// Reads settings.json's text as a start takes it: a Settings record, not yet repaired.
std::expected<Settings, std::string> parse_settings_json(std::string_view text);
// settings.json's text: two-space indented, no final line break.
std::string settings_json(const Settings& s);
// Writes settings.json through settings.json.tmp and a rename.
std::expected<void, std::string> save_settings_file(const Settings& s, const std::filesystem::path& file);

}  // namespace kivo::settings

template <>
struct kivo::json::RecordInfo<kivo::settings::Settings> {
  using S = kivo::settings::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr std::size_t min_array = 0;
  static constexpr auto fields = std::tuple{
      field("downloadDir", &S::downloadDir),
      field("maxConcurrent", &S::maxConcurrent),
      field("defaultQuality", &S::defaultQuality),
      field("defaultKind", &S::defaultKind),
      field("videoFormat", &S::videoFormat),
      field("audioFormat", &S::audioFormat),
      field("preferH264", &S::preferH264),
      field("turbo", &S::turbo),
      field("connections", &S::connections),
      field("embedSubs", &S::embedSubs),
      field("subLangs", &S::subLangs),
      field("cookiesBrowser", &S::cookiesBrowser),
      field("closeToTray", &S::closeToTray),
      field("watchClipboard", &S::watchClipboard),
      field("quickAdd", &S::quickAdd),
      field("speedLimitKb", &S::speedLimitKb),
      field("autostartInitialized", &S::autostartInitialized),
      field("extPrompted", &S::extPrompted),
      field("lastVersion", &S::lastVersion),
      field("autoFolders", &S::autoFolders),
      field("scheduleTime", &S::scheduleTime),
      field("afterDone", &S::afterDone),
  };
  static S defaults() { return S{}; }
};
