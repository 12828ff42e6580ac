#pragma once
// The compiled-in application configuration: product identity, the one window, the page's
// content security policy, the updater's settings and the icons. Nothing of it is read from a
// file; the updater's endpoint and key are configuration values here (with their compiled-in
// defaults), never taken from settings.json. Any thread.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::app {

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
  bool operator==(const Version&) const = default;
};

// Window "main": created hidden, shown by start-up unless started with --minimized.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // the page, relative to the page origin
  std::string title;
  int width = 1140, height = 760;
  int min_width = 880, min_height = 600;
  std::uint8_t background_rgba[4] = {11, 13, 18, 255};  // #0b0d12, the page's own background
  bool visible = false;
  bool center = true;
  bool resizable = true;
  bool decorations = true;
  bool drag_drop = false;  // drops reach the page, the shell opens nothing itself
  bool zoom_hotkeys = false;
  bool devtools = false;
  bool incognito = false;  // the page's local storage survives restarts
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // the update feed
  std::string pubkey;                  // base64 of a minisign public-key file
  std::string install_mode = "quiet";
};

struct AppConfig {
  std::string product_name;
  std::string version_text;
  Version version;
  std::string identifier;  // also the data folder's name
  std::string package_name;
  std::string authors;
  std::string description;
  WindowConfig window;
  UpdaterConfig updater;
  std::vector<std::string> bundle_icons;
};

// The maker's server, whose host the updater's endpoint and the tools feed use.
inline constexpr std::string_view kMakerHost = "kivo.net";
// Compiled-in defaults of the updater's settings.
inline constexpr std::string_view kDefaultUpdateEndpoint = "https://kivo.net/update/latest.json";
inline constexpr std::string_view kDefaultUpdatePubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTcyNjcyMTk0NjMwMEYyRQpSV1F1RHpCR0dYSW1WekNvdGNEck9tK0MwUlpN"
    "TlRBTlRJdVRSUkNZSFNXeDZrd2VGR0RZZ0x6Qwo=";

// Parses "major.minor.patch" (decimal digits only).
std::expected<Version, std::string> parse_version(std::string_view text);

// Builds the configuration. It fails only when the compiled-in version text does not parse.
std::expected<AppConfig, std::string> generated_context();

// The page's policy. `asset_origins` serve local media and images to the page (the shell's
// custom scheme, its loopback media server), `ipc_origins` are what the page may connect to
// besides its own origin, `script_hashes` ("'sha256-...'") let in inline scripts: the shell's own, or
// the page's when it is served as one document.
std::string content_security_policy(std::span<const std::string> asset_origins,
                                    std::span<const std::string> ipc_origins,
                                    std::span<const std::string> script_hashes = {});

}  // namespace kivo::app
