// Browser names and detection, the store pages, and installing the extension, with stand-in
// browser programs in a folder of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/browsers.h"
#include "bridge/config.h"
#include "bridge/extension_seen.h"
#include "bridge/installation.h"
#include "bridge/pairing.h"
#include "support/env.h"
#include "support/file_server.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo::bridge {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(BrowserNames, NormalizeAndDisplay) {
  // Each pair is a raw name and the id normalize_browser_id must give. Anything unrecognised,
  // including the empty name and "Firefox", falls back to "chromium". "Chrome Edge" gives "edge",
  // so that match wins over the chrome one. "Opera GX" gives "operagx", but "opera  gx" with two
  // spaces only reaches "opera". The two names with a non-ASCII capital letter expect different
  // ids, so case folding is pinned to those exact bytes. A leading invalid byte does not stop
  // "chrome" from matching.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"Microsoft Edge", "edge"},   {"Opera GX", "operagx"},     {"OPERA", "opera"},
      {"Google Chrome", "chrome"},  {"Chromium", "chromium"},    {"Firefox", "chromium"},
      {"", "chromium"},             {"Chrome Edge", "edge"},     {"Brave", "brave"},
      {"vivaldi 6", "vivaldi"},     {"opera  gx", "opera"},      {"VIVALDİ", "vivaldi"}, {"VİVALDI", "chromium"},
      {"\xFF" "chrome", "chrome"},
  };
  for (const auto& [name, id] : ids) EXPECT_EQ(normalize_browser_id(name), id) << name;
  // Display names are looked up by exact id. The fallback id "chromium" and the capitalised
  // "Chrome" both get the generic wording.
  EXPECT_EQ(browser_display_name("operagx"), "Opera GX");
  EXPECT_EQ(browser_display_name("chromium"), "your browser");
  EXPECT_EQ(browser_display_name("Chrome"), "your browser");
  std::vector<std::string> order;
  // The table order is the order detect_browsers reports in the detection test below: chrome,
  // edge, brave, vivaldi. operagx stands ahead of opera.
  for (const auto& spec : browser_table()) order.emplace_back(spec.id);
  EXPECT_EQ(order, (std::vector<std::string>{"chrome", "edge", "brave", "operagx", "opera", "vivaldi"}));
}

// A system root, a user data folder and a PATH folder, all inside the test's folder.
struct Machine {
  // Members are built in declaration order, so the temporary folder must come first; places and
  // seen both build paths from it.
  TempDir dir;
  // The third field is a PATH-style string naming two folders, "bin" and "bin2", joined by a
  // colon.
  Places places{dir / "root", dir / "data", (dir / "bin").string() + ":" + (dir / "bin2").string()};
  // The seen record is loaded from a path in the fresh folder where nothing has been written yet.
  // detect_browsers reads lastSeen values from it.
  std::shared_ptr<ExtensionSeen> seen = load_extension_seen(dir / "extensions.json");

  // Copies the script into place, creating parent folders, and gives the owner read, write and
  // execute. Overwriting lets the same path be installed again.
  fs::path install(const fs::path& where) {
    fs::create_directories(where.parent_path());
    fs::copy_file(fs::path(KIVO_TEST_DIR) / "fakes" / "fake_browser.sh", where, fs::copy_options::overwrite_existing);
    fs::permissions(where, fs::perms::owner_all);
    return where;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    // Each browser becomes "id=path" relative to the test folder, so expectations need not spell
    // out the random temporary path.
    for (const auto& b : detect_browsers(places, *seen)) out.push_back(b.id + "=" + fs::path(b.path).lexically_relative(dir.path()).string());
    return out;
  }
};

TEST(BrowserDetection, CandidatesThenPath) {
  Machine m;
  EXPECT_TRUE(m.ids().empty());
  m.install(m.dir / "root/snap/bin/vivaldi");
  m.install(m.dir / "root/opt/vivaldi/vivaldi");
  m.install(m.dir / "data/flatpak/exports/bin/com.brave.Browser");
  m.install(m.dir / "root/snap/bin/brave");
  m.install(m.dir / "bin2/google-chrome");
  m.install(m.dir / "bin/google-chrome-stable");
  m.install(m.dir / "bin/opera");  // Opera is never looked up on PATH
  m.install(m.dir / "root/var/lib/flatpak/exports/bin/com.microsoft.Edge");
  // With several programs per browser, this shows which one wins. Brave's entry under the user
  // data folder beats the one under the system root. Vivaldi's opt program beats its snap one.
  // Chrome comes from PATH because none of its candidates exists yet. Opera sits only in a PATH
  // folder and is not listed at all.
  EXPECT_EQ(m.ids(), (std::vector<std::string>{"chrome=bin/google-chrome-stable",
                                               "edge=root/var/lib/flatpak/exports/bin/com.microsoft.Edge",
                                               "brave=data/flatpak/exports/bin/com.brave.Browser",
                                               "vivaldi=root/opt/vivaldi/vivaldi"}));
  // A candidate wins over PATH; without a user data folder its candidates are skipped.
  m.install(m.dir / "root/opt/google/chrome/google-chrome");
  // With user_data gone, brave falls back to its system-root candidate in the next expectation.
  m.places.user_data.reset();
  EXPECT_EQ(m.ids(), (std::vector<std::string>{"chrome=root/opt/google/chrome/google-chrome",
                                               "edge=root/var/lib/flatpak/exports/bin/com.microsoft.Edge",
                                               "brave=root/snap/bin/brave", "vivaldi=root/opt/vivaldi/vivaldi"}));
  // PATH needs a program that may run; a candidate only has to exist.
  fs::permissions(m.dir / "root/opt/google/chrome/google-chrome", fs::perms::owner_read);
  fs::remove(m.dir / "bin/google-chrome-stable");
  fs::permissions(m.dir / "bin2/google-chrome", fs::perms::owner_read);
  // The chrome candidate is now read-only and still found. The bin copy is gone and the bin2 copy
  // cannot run, so PATH has nothing to offer here.
  EXPECT_EQ(m.ids().at(0), "chrome=root/opt/google/chrome/google-chrome");
  fs::remove(m.dir / "root/opt/google/chrome/google-chrome");
  // Removing the candidate drops chrome entirely, because neither PATH copy qualifies, and edge
  // moves to the front.
  EXPECT_EQ(m.ids().at(0), "edge=root/var/lib/flatpak/exports/bin/com.microsoft.Edge");

  // Marking edge as seen at 42 shows up as lastSeen. The dump lists keys in alphabetical order,
  // and extUrl is that browser's own extensions page.
  m.seen->mark("edge", 42);
  auto found = detect_browsers(m.places, *m.seen);
  EXPECT_EQ(browser_json(found.at(0)).dump(),
            R"({"extUrl":"edge://extensions/","id":"edge","lastSeen":42,"name":"Microsoft Edge","path":")" +
                (m.dir / "root/var/lib/flatpak/exports/bin/com.microsoft.Edge").string() + "\"}");
}

TEST(StoreUrls, FilterAndPick) {
  auto urls = filter_store_urls(json::Value::parse(
      R"({"chrome":"https://store.example/c","edge":"http://store.example/e","opera":5,"brave":"HTTPS://x"})"));
  EXPECT_EQ(urls, (StoreUrls{{"chrome", "https://store.example/c"}}));
  // A browser without its own address borrows chrome's. Edge uses its own when present, and the
  // other ids take chrome's even when an edge entry exists. With no chrome entry, chrome gets
  // nothing.
  EXPECT_EQ(browser_store_url("edge", urls), "https://store.example/c");
  EXPECT_EQ(browser_store_url("edge", {{"edge", "https://e"}, {"chrome", "https://c"}}), "https://e");
  for (auto id : {"brave", "opera", "operagx", "vivaldi", "chrome"})
    EXPECT_EQ(browser_store_url(id, {{"edge", "https://e"}, {"chrome", "https://c"}}), "https://c");
  EXPECT_EQ(browser_store_url("chrome", {{"edge", "https://e"}}), std::nullopt);
}

// Adds what the install calls need on top of Machine: a local file server answering the
// information URL, a store cache, and a clipboard that records text in a vector.
struct Installer : Machine {
  testing::FileServer server;
  StoreCache cache;
  std::vector<std::string> clipboard;
  InstallContext ctx;
  Installer() {
    ctx.places = places;
    // ctx holds raw pointers to seen and cache, so every call made with ctx must happen while this
    // Installer lives.
    ctx.seen = seen.get();
    ctx.stores = &cache;
    ctx.info_url = server.url("/downloads/info.json");
    ctx.resource_dir = dir / "resources";
    ctx.data_dir = dir / "data";
    // A fixed 64-character key, so the copied pairing.key can be compared byte for byte.
    ctx.pairing_key = std::string(64, 'k');
    fs::create_directories(ctx.data_dir);
    // Every clipboard write is recorded in order and always reports success.
    ctx.write_clipboard = [this](std::string_view text) -> std::expected<void, std::string> {
      clipboard.emplace_back(text);
      return {};
    };
    // The resources folder needs both files. The first installation test removes background.js to
    // make the folder count as missing.
    testing::write_file(dir / "resources/extension/manifest.json", "{}");
    testing::write_file(dir / "resources/extension/background.js", "");
  }
  void stores(const std::string& body, int status = 200) {
    // Replaces the server's routes with a single answer for the information file, with the given
    // body and HTTP status.
    server.routes(json::Value::array({{{"path", "/downloads/info.json"}, {"status", status}, {"body", body}}}));
  }
  // Each request the server received is one log entry, so this counts fetches of the information
  // file.
  std::size_t fetches() { return server.log().size(); }
  // The argument lines of the stand-in at `program`, once it wrote `count` of them.
  std::vector<std::string> started(const fs::path& program, std::size_t count) {
    std::vector<std::string> calls;
    // Browsers start as separate processes, so the log is reread until it holds at least `count`
    // lines or 30 seconds pass. calls is cleared on each pass so earlier partial reads are not
    // counted twice. After a timeout the shorter list is returned, and the caller's checks fail on
    // it.
    kivo::testing::eventually(
        [&] {
          std::ifstream in(program.string() + ".log");
          calls.clear();
          for (std::string line; std::getline(in, line);) calls.push_back(line);
          return calls.size() >= count;
        },
        std::chrono::seconds(30));
    return calls;
  }
};

TEST(Installation, StoreWayDevWayAndTheirFailures) {
  Installer t;
  const auto chrome = t.install(t.dir / "root/opt/google/chrome/google-chrome");
  const auto opera = t.install(t.dir / "root/usr/bin/opera");
  t.stores(R"({"stores":{"chrome":"https://store.example/kivo"}})");

  // browser_list also makes the per-account copy: the resource files plus the pairing key, written
  // into data/extension.
  auto list = browser_list(t.ctx);
  // The browser loads this account's own copy, which holds the pairing key for the owner alone.
  const auto copy = t.dir / "data/extension";
  EXPECT_EQ(list["extensionDir"], copy.string());
  EXPECT_EQ(testing::read_file(copy / "manifest.json"), "{}");
  EXPECT_EQ(testing::read_file(copy / "pairing.key"), std::string(64, 'k'));
  // Masking with perms::all ignores special bits. The folder must be exactly owner rwx, and the
  // key exactly owner read and write.
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(copy / "pairing.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Both detected browsers carry chrome's store address; opera gets it through the fallback.
  ASSERT_EQ(list["browsers"].size(), 2u);
  EXPECT_EQ(list["browsers"][0]["storeUrl"], "https://store.example/kivo");
  EXPECT_EQ(list["browsers"][1]["id"], "opera");
  EXPECT_EQ(list["browsers"][1]["storeUrl"], "https://store.example/kivo");

  // "auto", "store" and an empty mode all take the store way while an https address is known.
  for (auto mode : {"auto", "store", ""}) {
    auto store = add_to_browser(t.ctx, "chrome", mode);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->dump(), R"({"mode":"store"})");
  }
  // Three launches leave three log lines, and the first of them is just the store address.
  auto calls = t.started(chrome, 3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "https://store.example/kivo");
  EXPECT_EQ(t.fetches(), 1u);  // the information file is read once per run

  // Dev mode answers with the copy's folder and the extensions page. It puts that page on the
  // clipboard and starts the browser, which logs --new-window as its fourth line.
  auto dev = add_to_browser(t.ctx, "chrome", "dev");
  ASSERT_TRUE(dev) << dev.error();
  EXPECT_EQ(dev->dump(), R"({"dir":")" + copy.string() +
                             R"(","mode":"dev","page":"chrome://extensions"})");
  EXPECT_EQ(t.clipboard, (std::vector<std::string>{"chrome://extensions"}));
  EXPECT_EQ(t.started(chrome, 4).at(3), "--new-window");
  ASSERT_TRUE(add_to_browser(t.ctx, "opera", "dev"));
  EXPECT_EQ(t.clipboard.back(), "opera://extensions");

  // An id that was not detected, including the fallback id and a wrongly cased "Chrome", gets the
  // same not-found message. The id is not normalised here.
  for (auto id : {"chromium", "edge", "Chrome"})
    EXPECT_EQ(add_to_browser(t.ctx, id, "auto").error(), "That browser was not found on this PC.");

  // A program that cannot be started.
  fs::permissions(chrome, fs::perms::owner_read);
  // With execute permission gone the launch fails, and the error joins the display name with the
  // system's message.
  EXPECT_EQ(add_to_browser(t.ctx, "chrome", "auto").error(), "Could not open Google Chrome: Permission denied");

  // Without both files the folder counts as missing.
  fs::remove(t.dir / "resources/extension/background.js");
  // With background.js gone, extensionDir is null and dev mode refuses. extension_dir given no
  // folder gives no folder.
  EXPECT_TRUE(browser_list(t.ctx)["extensionDir"].is_null());
  EXPECT_EQ(add_to_browser(t.ctx, "opera", "dev").error(),
            "The extension files are missing. Please reinstall KIVO Video Dizadidoru.");
  EXPECT_EQ(extension_dir(std::nullopt), std::nullopt);
}

// The key is made once, for the owner alone, and kept; a key others could read, or a file that is
// no key, is replaced. A link planted where the copy goes is replaced, never followed.
TEST(Installation, PairingKeyAndCopyStayTheOwners) {
  TempDir dir;
  // The first call creates extension.key holding 64 characters with mode 0600. A second call
  // returns the same key.
  auto first = load_pairing_key(dir.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(fs::status(dir / "extension.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_pairing_key(dir.path()).value_or(""), *first);

  // Adding group read makes the next call replace the key.
  fs::permissions(dir / "extension.key", fs::perms::group_read, fs::perm_options::add);
  auto exposed = load_pairing_key(dir.path());
  ASSERT_TRUE(exposed);
  EXPECT_NE(*exposed, *first);
  testing::write_file(dir / "extension.key", "not a key");
  fs::permissions(dir / "extension.key", fs::perms::owner_read | fs::perms::owner_write);
  // value_or(*exposed) makes both a failed load and an unchanged key fail the check. So a
  // mode-0600 file with content that is not a key must yield a new, different key.
  EXPECT_NE(load_pairing_key(dir.path()).value_or(*exposed), *exposed);

  testing::write_file(dir / "source/manifest.json", "{}");
  testing::write_file(dir / "source/background.js", "//");
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "data");
  // data/extension starts as a link to elsewhere. The copy must replace the link with a real
  // folder and write nothing through it, leaving elsewhere empty.
  fs::create_directory_symlink(dir / "elsewhere", dir / "data/extension");
  auto copy = write_extension_copy(dir / "source", dir / "data", std::string(64, 'k'));
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_FALSE(fs::is_symlink(*copy));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_EQ(testing::read_file(*copy / "background.js"), "//");
}

TEST(Installation, NoStoreAddressesTakeTheDevWay) {
  struct Case {
    std::string body;
    int status;
    bool cached;  // a `stores` object was found: no later fetch
  };
  // No case yields a usable https address, so brave takes the dev way every time. A well-formed
  // stores object, even one holding only an http address or nothing, is cached after the first
  // fetch. A 500 status, an array, text that is not JSON or a missing key leaves nothing cached,
  // so browser_list and add_to_browser each fetch.
  const std::vector<Case> cases = {
      {R"({"stores":{"chrome":"http://store.example/kivo"}})", 200, true},
      {R"({"stores":{}})", 200, true},
      {R"({"stores":{"chrome":"https://store.example/kivo"}})", 500, false},
      {R"({"stores":["https://store.example/kivo"]})", 200, false},
      {R"(not json)", 200, false},
      {R"({"other":1})", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A fresh Installer for each case, so the cache and the fetch count start empty.
    Installer t;
    const auto brave = t.install(t.dir / "root/snap/bin/brave");
    t.stores(c.body, c.status);
    EXPECT_TRUE(browser_list(t.ctx)["browsers"][0]["storeUrl"].is_null());
    auto result = add_to_browser(t.ctx, "brave", "auto");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["mode"], "dev");
    EXPECT_EQ((*result)["page"], "brave://extensions");
    EXPECT_EQ(t.started(brave, 1).at(0), "--new-window");
    EXPECT_EQ(t.fetches(), c.cached ? 1u : 2u);
  }
}

TEST(Installation, AnUnreachableServerGivesNoStoreAddresses) {
  Installer t;
  t.install(t.dir / "root/opt/vivaldi/vivaldi");
  // Nothing is expected to listen on port 1. The failed fetch must still list vivaldi, with no
  // store address, and leave the cache unset.
  t.ctx.info_url = "http://127.0.0.1:1/downloads/info.json";
  auto list = browser_list(t.ctx);
  ASSERT_EQ(list["browsers"].size(), 1u);
  EXPECT_TRUE(list["browsers"][0]["storeUrl"].is_null());
  EXPECT_FALSE(t.cache.urls.has_value());
}

TEST(BridgeConfig, TestRunsMoveWhatTheIntegrationTouches) {
  using Ports = std::vector<std::uint16_t>;
  // The ports used when KIVO_BRIDGE_PORTS is unset or cannot be read as a whole.
  const Ports standard = {47815, 47816, 47817};
  // Each value must read in full as a comma list of ports from 1 to 65535, or as "none" for no
  // ports. "0", "70000", an empty item and letters all fall back to the defaults.
  const std::vector<std::pair<std::optional<std::string>, Ports>> cases = {
      {std::nullopt, standard}, {"41001,41002", {41001, 41002}}, {"none", {}},  {"7", {7}},
      {"0", standard},          {"70000", standard},             {"1,,2", standard}, {"x", standard},
  };
  for (const auto& [value, ports] : cases) {
    kivo::testing::ScopedEnv env;
    env.set("KIVO_BRIDGE_PORTS", value);
    // Both overrides are cleared, so the store URL and the system root come from the call's
    // argument and the default "/".
    env.set("KIVO_STORE_INFO_URL", std::nullopt);
    env.set("KIVO_SYSTEM_ROOT", std::nullopt);
    auto config = bridge_config_from_environment("https://maker.example/info.json", std::nullopt);
    EXPECT_EQ(config.ports, ports) << value.value_or("(unset)");
    EXPECT_EQ(config.store_info_url, "https://maker.example/info.json");
    EXPECT_EQ(config.places.system_root, "/");
  }
  kivo::testing::ScopedEnv env;
  env.set("KIVO_STORE_INFO_URL", "http://127.0.0.1:9/info.json");
  env.set("KIVO_SYSTEM_ROOT", "/tmp/root");
  // With the overrides set, the information URL and the system root come from the environment, and
  // the resource folder comes from the second argument.
  auto config = bridge_config_from_environment("https://maker.example/info.json", "/opt/kivo");
  EXPECT_EQ(config.store_info_url, "http://127.0.0.1:9/info.json");
  EXPECT_EQ(config.places.system_root, "/tmp/root");
  EXPECT_EQ(config.resource_dir, "/opt/kivo");
}

}  // namespace
}  // namespace kivo::bridge
