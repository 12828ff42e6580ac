#pragma once
// The browser list and the two ways to install the extension: from the browser's store (its
// address comes from the maker's information file) or unpacked in developer mode from the
// "extension" folder beside the program. Task runtime for browser_list and add_to_browser;
// the folder helpers from any thread.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/browsers.h"
#include "bridge/extension_seen.h"
#include "json/value.h"

namespace kivo::bridge {

// Browser id -> the extension's store page.
using StoreUrls = std::map<std::string, std::string, std::less<>>;

// Filled by the first fetch that found a `stores` object, then kept for the whole run.
struct StoreCache {
  std::mutex mutex;
  std::optional<StoreUrls> urls;
};

// How long fetching the information file may take.
inline constexpr std::chrono::milliseconds kStoreInfoTimeout{6000};

// Everything the installation works with.
struct InstallContext {
  Places places;
  ExtensionSeen* seen = nullptr;
  StoreCache* stores = nullptr;
  std::string info_url;  // the maker's information file
  std::optional<std::filesystem::path> resource_dir;
  // Where this account's copy of the extension folder is written, and the key it carries.
  std::filesystem::path data_dir;
  std::string pairing_key;
  // Puts a text on the clipboard; its failure is the caller's to ignore or report.
  std::function<std::expected<void, std::string>(std::string_view)> write_clipboard;
};

// The members of `stores` whose value is text beginning with "https://".
StoreUrls filter_store_urls(const json::Value& stores);
// Edge's own entry, else Chrome's; every other browser Chrome's.
std::optional<std::string> browser_store_url(std::string_view id, const StoreUrls& urls);
// The cached map, else one fetch of the information file (nothing is cached when it fails).
StoreUrls fetch_store_info(StoreCache& cache, const std::string& info_url);

// True when `folder` holds manifest.json and background.js.
bool extension_folder_ok(const std::filesystem::path& folder);
// The extension folder inside the resource folder, when it is usable.
std::optional<std::string> extension_dir(const std::optional<std::filesystem::path>& resource_dir);
// The folder a browser of this account loads: the extension folder copied into the data folder
// with the pairing key (pairing.h), written afresh on every call so it follows the program's
// version. Nothing when the extension folder is missing; an error when the copy cannot be written.
std::expected<std::optional<std::string>, std::string> user_extension_dir(const InstallContext& ctx);

// {"browsers": [browser + "storeUrl"], "extensionDir": path or null}. Never fails.
json::Value browser_list(InstallContext& ctx);
// {"mode":"store"} after opening the store page, or {"dir","mode":"dev","page"} after copying the
// extensions page and opening a new browser window.
std::expected<json::Value, std::string> add_to_browser(InstallContext& ctx, std::string_view id, std::string_view mode);

// Starts `program` with `args` and does not wait for it (a thread reaps it when it ends).
std::expected<void, std::string> start_detached(const std::filesystem::path& program, std::vector<std::string> args);

}  // namespace kivo::bridge
