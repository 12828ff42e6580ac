/*
 * Lists the six supported browsers with the candidate paths and PATH names that start each one.
 * Detection walks the table in order. For each row it tries the candidate paths first, below the
 * system root or the user's data folder, and then the PATH names. The first hit becomes the
 * browser's program, paired with its extension's last-seen time. Name normalisation lower-cases a
 * reported browser name and maps it to a table id by substring rules tried in a fixed order.
 */
#include "bridge/browsers.h"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include "bridge/extension_seen.h"
#include "platform/os/folders.h"
#include "text/unicode.h"

namespace kivo::bridge {
namespace {

using enum Base;

// Vendor packages first, then the system's Flatpak, the user's Flatpak and the Snap.
constexpr Candidate kChrome[] = {
    {system, "opt/google/chrome/google-chrome"},
    {system, "var/lib/flatpak/exports/bin/com.google.Chrome"},
    {user_data, "flatpak/exports/bin/com.google.Chrome"},
};
constexpr Candidate kEdge[] = {
    {system, "opt/microsoft/msedge/microsoft-edge"},
    {system, "var/lib/flatpak/exports/bin/com.microsoft.Edge"},
    {user_data, "flatpak/exports/bin/com.microsoft.Edge"},
};
constexpr Candidate kBrave[] = {
    {system, "opt/brave.com/brave/brave-browser"},
    {system, "var/lib/flatpak/exports/bin/com.brave.Browser"},
    {user_data, "flatpak/exports/bin/com.brave.Browser"},
    {system, "snap/bin/brave"},
};
// Opera GX is not made for Linux; its row stays so the ids and the order are the same everywhere.
constexpr std::span<const Candidate> kOperaGx{};
constexpr Candidate kOpera[] = {
    {system, "usr/lib/x86_64-linux-gnu/opera/opera"},
    {system, "usr/bin/opera"},
    {system, "var/lib/flatpak/exports/bin/com.opera.Opera"},
    {user_data, "flatpak/exports/bin/com.opera.Opera"},
    {system, "snap/bin/opera"},
};
constexpr Candidate kVivaldi[] = {
    {system, "opt/vivaldi/vivaldi"},
    {system, "usr/bin/vivaldi-stable"},
    {system, "var/lib/flatpak/exports/bin/com.vivaldi.Vivaldi"},
    {user_data, "flatpak/exports/bin/com.vivaldi.Vivaldi"},
    {system, "snap/bin/vivaldi"},
};

// These names are searched on PATH only after every candidate path has missed, in the order
// listed.
constexpr std::string_view kChromeNames[] = {"google-chrome-stable", "google-chrome"};
constexpr std::string_view kEdgeNames[] = {"microsoft-edge-stable", "microsoft-edge"};
constexpr std::string_view kBraveNames[] = {"brave-browser-stable", "brave-browser", "brave"};

// The row order is the order of every browser list. Opera and Vivaldi have no PATH names, so only
// their candidate paths count.
constexpr std::array<BrowserSpec, 6> kTable = {{
    {"chrome", "Google Chrome", "chrome://extensions/", kChrome, kChromeNames},
    {"edge", "Microsoft Edge", "edge://extensions/", kEdge, kEdgeNames},
    {"brave", "Brave", "brave://extensions/", kBrave, kBraveNames},
    {"operagx", "Opera GX", "opera://extensions", kOperaGx, {}},
    {"opera", "Opera", "opera://extensions", kOpera, {}},
    {"vivaldi", "Vivaldi", "vivaldi://extensions/", kVivaldi, {}},
}};

// Any kind of entry counts, and a failed lookup counts as absent; unlike the PATH lookup,
// candidates are not checked for being executable.
bool something_at(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

bool executable_file(const std::filesystem::path& p) {
  std::error_code ec;
  // Must be a regular file that this process may execute.
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Example: "/usr/bin::bin:/opt/x" tries /usr/bin, skips the empty and relative entries, then tries
// /opt/x. An empty PATH is one empty entry and finds nothing.
std::optional<std::filesystem::path> on_path(std::string_view path_var, std::string_view name) {
  while (true) {
    const auto colon = path_var.find(':');
    const auto dir = path_var.substr(0, colon);
    // An empty entry means the working folder, which is no place to find a browser.
    if (!dir.empty() && dir.front() == '/') {
      auto candidate = std::filesystem::path(dir) / name;
      if (executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_var.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> find_program(const BrowserSpec& spec, const Places& places) {
  for (const auto& c : spec.candidates) {
    // User-folder candidates are skipped when no user data folder is known.
    if (c.base == user_data && !places.user_data) continue;
    const auto& base = c.base == system ? places.system_root : *places.user_data;
    auto full = base / c.relative;
    if (something_at(full)) return full;
  }
  for (auto name : spec.path_names)
    if (auto found = on_path(places.path_var, name)) return found;
  return std::nullopt;
}

// Lower case as far as the rules need it: every code point whose full lower case contains an
// ASCII letter ("İ" gives "i̇", the Kelvin sign gives "k") is mapped, the rest is left alone.
std::string lower_for_matching(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    // Decodes one code point and advances i past it.
    const char32_t c = text::next_code_point(name, i);
    if (c >= U'A' && c <= U'Z') out += static_cast<char>(c - U'A' + U'a');
    else if (c == 0x130) out += "i\xCC\x87";
    else if (c == 0x212A) out += 'k';
    else text::append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::span<const BrowserSpec> browser_table() { return kTable; }

Places places_from_environment() {
  Places places;
  // Without a data folder or PATH, the user candidates are skipped and the PATH search finds
  // nothing.
  if (auto data = platform::os::user_data_root()) places.user_data = *data;
  if (const char* path = std::getenv("PATH")) places.path_var = path;
  return places;
}

json::Value browser_json(const BrowserInfo& b) {
  json::Value v = json::Value::object();
  v["id"] = b.id;
  v["name"] = b.name;
  v["path"] = b.path;
  v["extUrl"] = b.extUrl;
  v["lastSeen"] = b.lastSeen;
  return v;
}

std::string normalize_browser_id(std::string_view name) {
  const std::string lower = lower_for_matching(name);
  // Order matters. "opera gx" comes before "opera", so "Opera GX" gives operagx. "chrome" comes
  // last, so "Brave Chrome" gives brave.
  constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"edge", "edge"}, {"opera gx", "operagx"}, {"opera", "opera"},
      {"brave", "brave"}, {"vivaldi", "vivaldi"}, {"chrome", "chrome"},
  };
  for (auto [part, id] : rules)
    if (lower.find(part) != std::string::npos) return std::string(id);
  // "chromium" has no table row, so browser_display_name gives "your browser" for it.
  return "chromium";
}

std::string browser_display_name(std::string_view id) {
  for (const auto& spec : kTable)
    if (spec.id == id) return std::string(spec.name);
  return "your browser";
}

std::vector<BrowserInfo> detect_browsers(const Places& places, ExtensionSeen& seen) {
  std::vector<BrowserInfo> found;
  for (const auto& spec : kTable) {
    auto program = find_program(spec, places);
    if (!program) continue;
    // lastSeen is whatever the seen record holds for the id, 0 when the browser was never marked.
    found.push_back({std::string(spec.id), std::string(spec.name), program->string(), std::string(spec.ext_url),
                     seen.last_seen(spec.id)});
  }
  return found;
}

std::optional<BrowserInfo> find_browser(const std::vector<BrowserInfo>& browsers, std::string_view id) {
  // Returns a copy of the first browser with that id.
  for (const auto& b : browsers)
    if (b.id == id) return b;
  return std::nullopt;
}

}  // namespace kivo::bridge
