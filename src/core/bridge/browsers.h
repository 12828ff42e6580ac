#pragma once
// The six browsers the extension supports, finding which of them are installed, and turning the
// browser name an extension reports into a browser id. Any thread.
//
// Linux has no install folders per variable nor an App Paths registry: each row lists where the
// vendor's own package, its Flatpak and its Snap put a program that starts the browser, and rows
// that Windows looks up under App Paths are looked up on PATH instead.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace kivo::bridge {

class ExtensionSeen;

// Which folder a candidate path is relative to.
enum class Base {
  system,     // the system root ("/")
  user_data,  // the user's data folder ($XDG_DATA_HOME, else ~/.local/share): user Flatpaks
};

struct Candidate {
  Base base;
  std::string_view relative;
};

// One row of the browser table.
struct BrowserSpec {
  std::string_view id;
  std::string_view name;     // shown to the user
  std::string_view ext_url;  // the browser's own extensions page
  std::span<const Candidate> candidates;    // tried in order
  std::span<const std::string_view> path_names;  // looked up on PATH when no candidate exists
};

// The table, in the order of every browser list.
std::span<const BrowserSpec> browser_table();

// Where detection looks. A test points all of it at a folder of its own.
struct Places {
  std::filesystem::path system_root = "/";
  std::optional<std::filesystem::path> user_data;  // none: the user candidates are skipped
  std::string path_var;                            // the PATH to search, ':'-separated
};
// The places of this process: "/", the XDG data folder and $PATH.
Places places_from_environment();

// One installed browser.
struct BrowserInfo {
  std::string id;
  std::string name;
  std::string path;  // the program that starts it
  std::string extUrl;
  std::int64_t lastSeen = 0;  // Unix ms of its extension's last report, 0 for never
};
// {"extUrl","id","lastSeen","name","path"}.
json::Value browser_json(const BrowserInfo& browser);

// "edge", "operagx", "opera", "brave", "vivaldi", "chrome" by the first name part that matches
// (after lower-casing), else "chromium".
std::string normalize_browser_id(std::string_view name);
// The table's name for `id`, or "your browser".
std::string browser_display_name(std::string_view id);

// The installed browsers in table order, each with its extension's last report.
std::vector<BrowserInfo> detect_browsers(const Places& places, ExtensionSeen& seen);
// The browser whose id equals `id` exactly.
std::optional<BrowserInfo> find_browser(const std::vector<BrowserInfo>& browsers, std::string_view id);

}  // namespace kivo::bridge
