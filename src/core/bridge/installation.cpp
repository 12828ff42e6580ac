/*
 * Lists the browsers found on this machine with each one's store page, and installs the extension
 * either by opening that store page or, in developer mode, by writing this account's copy of the
 * extension folder, putting the browser's extensions page on the clipboard and opening a new
 * window. Store addresses come from one HTTP fetch of the information file. Once a fetch succeeds,
 * the result stays in the shared StoreCache and later calls read only the cache. Browsers are
 * started detached, with one thread per child that only waits for it to end.
 */
#include "bridge/installation.h"

#include <thread>

#include <fmt/format.h>

#include "bridge/pairing.h"
#include "json/parse.h"
#include "net/http_client.h"
#include "platform/os/process.h"

namespace kivo::bridge {
namespace {

constexpr std::string_view kFilesMissingLong = "The extension files are missing. Please reinstall KIVO Video Dizadidoru.";

std::expected<void, std::string> open_window(const BrowserInfo& browser, std::vector<std::string> args) {
  if (auto started = start_detached(browser.path, std::move(args)); !started)
    return std::unexpected(fmt::format("Could not open {}: {}", browser.name, started.error()));
  return {};
}

// Drops every trailing slash, e.g. "abc//" gives "abc".
std::string without_trailing_slashes(std::string page) {
  while (!page.empty() && page.back() == '/') page.pop_back();
  return page;
}

}  // namespace

StoreUrls filter_store_urls(const json::Value& stores) {
  StoreUrls urls;
  for (const auto& [id, value] : stores.items())
    if (value.is_string() && value.get_ref<const std::string&>().starts_with("https://")) urls[id] = value.get<std::string>();
  return urls;
}

std::optional<std::string> browser_store_url(std::string_view id, const StoreUrls& urls) {
  // Edge without an entry of its own falls back to Chrome's like any other browser; with no chrome
  // entry the result is nullopt.
  if (id == "edge")
    if (auto it = urls.find("edge"); it != urls.end()) return it->second;
  if (auto it = urls.find("chrome"); it != urls.end()) return it->second;
  return std::nullopt;
}

StoreUrls fetch_store_info(StoreCache& cache, const std::string& info_url) {
  {
    std::lock_guard lock(cache.mutex);
    // The lock is released before the fetch, so callers are not held up by the network. Two
    // callers starting together may both fetch, and the later one stores its own result.
    if (cache.urls) return *cache.urls;
  }
  net::HttpClient client(net::ClientOptions{.connect_timeout = kStoreInfoTimeout, .total_timeout = kStoreInfoTimeout});
  auto answer = client.get_text(info_url);
  // A transport failure, a body error or a status of 400 or above gives an empty map and leaves
  // the cache unset, so the next call tries again.
  if (!answer || !answer->body_error.empty() || answer->status >= 400) return {};
  auto info = json::parse_strict(answer->body);
  if (!info || !info->is_object()) return {};
  auto stores = info->find("stores");
  if (stores == info->end() || !stores->is_object()) return {};
  StoreUrls urls = filter_store_urls(*stores);
  std::lock_guard lock(cache.mutex);
  // A stores object with no https entry still caches an empty map, which ends fetching for the
  // rest of the run.
  cache.urls = urls;
  return urls;
}

bool extension_folder_ok(const std::filesystem::path& folder) {
  std::error_code ec;
  // Errors go into ec instead of throwing, so an unreadable folder counts as not ok.
  return std::filesystem::exists(folder / "manifest.json", ec) && std::filesystem::exists(folder / "background.js", ec);
}

std::optional<std::string> extension_dir(const std::optional<std::filesystem::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  auto folder = *resource_dir / "extension";
  if (!extension_folder_ok(folder)) return std::nullopt;
  return folder.string();
}

std::expected<std::optional<std::string>, std::string> user_extension_dir(const InstallContext& ctx) {
  // A missing or incomplete extension folder is not an error and gives an empty optional; only a
  // failed copy is an error.
  auto source = extension_dir(ctx.resource_dir);
  if (!source) return std::optional<std::string>();
  auto copy = write_extension_copy(*source, ctx.data_dir, ctx.pairing_key);
  if (!copy) return std::unexpected(copy.error());
  return std::optional<std::string>(copy->string());
}

json::Value browser_list(InstallContext& ctx) {
  const StoreUrls stores = fetch_store_info(*ctx.stores, ctx.info_url);
  json::Value browsers = json::Value::array();
  for (const auto& browser : detect_browsers(ctx.places, *ctx.seen)) {
    json::Value entry = browser_json(browser);
    auto store = browser_store_url(browser.id, stores);
    entry["storeUrl"] = store ? json::Value(*store) : json::Value(nullptr);
    browsers.push_back(std::move(entry));
  }
  // The copy is rewritten on each listing. A failed write becomes a null extensionDir, the same as
  // a missing folder, which keeps browser_list from failing.
  auto dir = user_extension_dir(ctx);
  return {{"browsers", std::move(browsers)},
          {"extensionDir", dir && *dir ? json::Value(**dir) : json::Value(nullptr)}};
}

std::expected<json::Value, std::string> add_to_browser(InstallContext& ctx, std::string_view id, std::string_view mode) {
  auto browser = find_browser(detect_browsers(ctx.places, *ctx.seen), id);
  if (!browser) return std::unexpected(std::string("That browser was not found on this PC."));
  // Any mode other than "dev" prefers the store; when this browser has no store address, the call
  // falls through to developer mode.
  if (mode != "dev") {
    if (auto address = browser_store_url(id, fetch_store_info(*ctx.stores, ctx.info_url))) {
      if (auto opened = open_window(*browser, {*address}); !opened) return std::unexpected(opened.error());
      return json::Value{{"mode", "store"}};
    }
  }
  auto copy = user_extension_dir(ctx);
  if (!copy) return std::unexpected(copy.error());
  const auto& dir = *copy;
  if (!dir) return std::unexpected(std::string(kFilesMissingLong));
  const std::string page = without_trailing_slashes(browser->extUrl);
  // The clipboard result is ignored. The window still opens, and page is returned so the caller
  // can show it.
  if (ctx.write_clipboard) (void)ctx.write_clipboard(page);
  // The window is opened with only --new-window; the extensions page address reaches the user
  // through the clipboard alone.
  if (auto opened = open_window(*browser, {"--new-window"}); !opened) return std::unexpected(opened.error());
  return json::Value{{"dir", *dir}, {"mode", "dev"}, {"page", page}};
}

std::expected<void, std::string> start_detached(const std::filesystem::path& program, std::vector<std::string> args) {
  platform::os::Command command;
  command.program = program;
  command.args = std::move(args);
  command.outlives_program = true;
  auto child = platform::os::spawn(command);
  if (!child) return std::unexpected(child.error());
  // A browser lives on by itself; this thread only reaps it when it ends.
  std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
  return {};
}

}  // namespace kivo::bridge
