/*
 * Gives the Settings record its defaults, repairs, loading and saving. load_settings reads
 * settings.json through the state-file loader with parse_settings_json and falls back to the
 * defaults. It then fixes downloadDir and calls sanitize_settings. save_settings_file makes the
 * parent folder private and writes the indented JSON. sanitize_settings handles one field at a
 * time, replacing any value outside its allowed set or range with a fixed one.
 */
#include "settings/settings.h"

#include <array>
#include <system_error>

#include "fs/paths.h"
#include "fs/private_folder.h"
#include "fs/state_file.h"
#include "text/clean.h"

namespace kivo::settings {
namespace {

template <std::size_t N>
bool one_of(const std::string& v, const std::array<std::string_view, N>& allowed) {
  for (auto a : allowed)
    if (v == a) return true;
  return false;
}

// Two characters as an unsigned decimal: two ASCII digits, or "+" and one digit.
std::optional<unsigned> two_char_number(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // s must hold at least two characters; the callers pass two-character slices of a five-character
  // string.
  if (digit(s[0]) && digit(s[1])) return static_cast<unsigned>((s[0] - '0') * 10 + (s[1] - '0'));
  // "+7" reads as 7.
  if (s[0] == '+' && digit(s[1])) return static_cast<unsigned>(s[1] - '0');
  return std::nullopt;
}

// Accepts HH:MM with an hour of 0 to 23 and a minute of 0 to 59: "23:59" passes, while "24:00",
// "7:30" and "07-30" do not.
bool valid_schedule_time(const std::string& t) {
  if (t.size() != 5 || t[2] != ':') return false;
  auto h = two_char_number(std::string_view(t).substr(0, 2));
  auto m = two_char_number(std::string_view(t).substr(3, 2));
  return h && m && *h <= 23 && *m <= 59;
}

}  // namespace

Settings default_settings() { return Settings{}; }

void sanitize_settings(Settings& s) {
  if (!one_of(s.afterDone, std::array<std::string_view, 4>{"", "sleep", "shutdown", "close"})) s.afterDone.clear();
  if (!valid_schedule_time(s.scheduleTime)) s.scheduleTime = "02:00";
  // maxConcurrent is clamped to 1 through 8: 0 becomes 1 and 12 becomes 8.
  if (s.maxConcurrent == 0) s.maxConcurrent = 1;
  if (s.maxConcurrent > 8) s.maxConcurrent = 8;
  // Any count other than 4, 8 or 16, such as 10, becomes 16.
  if (s.connections != 4 && s.connections != 8 && s.connections != 16) s.connections = 16;
  if (!one_of(s.defaultQuality, std::array<std::string_view, 7>{"best", "2160", "1440", "1080", "720", "480", "360"}))
    s.defaultQuality = "1080";
  if (!one_of(s.defaultKind, std::array<std::string_view, 2>{"video", "audio"})) s.defaultKind = "video";
  if (!one_of(s.videoFormat, std::array<std::string_view, 2>{"mp4", "mkv"})) s.videoFormat = "mp4";
  if (!one_of(s.audioFormat, std::array<std::string_view, 3>{"mp3", "m4a", "best"})) s.audioFormat = "mp3";
  if (!one_of(s.cookiesBrowser,
              std::array<std::string_view, 7>{"", "firefox", "edge", "chrome", "brave", "opera", "vivaldi"}))
    s.cookiesBrowser.clear();
  // Keeps only characters fit for a command-line argument, at most 80; if none remain, the value
  // becomes "en.*", not the record's default list.
  s.subLangs = text::filter_arg_chars(s.subLangs, 80);
  if (s.subLangs.empty()) s.subLangs = "en.*";
}

Settings load_settings(const std::filesystem::path& file, const std::filesystem::path& default_download_dir) {
  Settings s = default_settings();
  auto read = fs::load_state_file(file, fs::kSmallStateFileLimit, parse_settings_json);
  if (read.value) {
    // A stored record replaces the defaults as a whole and is repaired below like any other.
    s = std::move(*read.value);
  } else if (read.kept_aside) {
    // Settings were there, so this is not a first start: the autostart entry, present or not, is
    // the user's choice and stays as it is.
    s.autostartInitialized = true;
  }
  // Done before sanitize_settings, which does not touch downloadDir.
  if (!fs::is_absolute(s.downloadDir)) s.downloadDir = default_download_dir.string();
  sanitize_settings(s);
  return s;
}

std::expected<Settings, std::string> parse_settings_json(std::string_view text) {
  return json::read_record_text<Settings>(text);
}

std::string settings_json(const Settings& s) { return json::write_record_pretty(s); }

std::expected<void, std::string> save_settings_file(const Settings& s, const std::filesystem::path& file) {
  if (file.has_parent_path()) {
    // The folder is made first so the write has a place to go; both failures carry the same
    // prefix.
    if (auto made = fs::make_private_folder(file.parent_path()); !made)
      return std::unexpected("Could not save the settings: " + made.error());
  }
  if (auto saved = fs::save_state_file(file, settings_json(s), fs::kSmallStateFileLimit); !saved)
    return std::unexpected("Could not save the settings: " + saved.error());
  return {};
}

}  // namespace kivo::settings
