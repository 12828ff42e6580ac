#pragma once
// The program's own updater: reads the update feed at the configured endpoint, offers a version
// above the running one, and downloads its package, which counts only once its minisign signature
// verifies against the configured public key. The feed and the package come over https from the
// endpoint's own server, and redirects are not followed. Blocking; any thread. Each command builds
// its own updater.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "tools/maker_server.h"
#include "tools/minisign.h"
#include "tools/update_feed.h"
#include "tools/update_package.h"

namespace kivo::tools {

// The largest update package the updater takes.
inline constexpr std::uint64_t kLargestUpdatePackage = std::uint64_t{1} << 30;

// The updater's configuration: the feed's address, the public key (base64 of a minisign
// public-key file), the folder a package is stored in while it arrives and is checked (the data
// folder) and, only under a test override, the certificate authority to trust.
struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;
  std::filesystem::path package_folder;
  std::filesystem::path ca_file;
  std::uint64_t max_package_bytes = kLargestUpdatePackage;
};

// The feed's path on the maker's server.
inline constexpr std::string_view kUpdateFeedPath = "/update/latest.json";

// The settings for `server` (which may be a test override) with `pubkey`, unless KIVO_UPDATE_PUBKEY
// names another key (tests sign with a key of their own this way; nothing a user edits can), and
// packages stored in `package_folder`.
UpdaterSettings updater_settings_from_environment(const MakerServer& server, std::string pubkey,
                                                  std::filesystem::path package_folder);

// Called after every piece of the package: its length and the announced total, if any.
using ChunkSink = std::function<void(std::uint64_t piece, std::optional<std::uint64_t> total)>;

class AppUpdater {
 public:
  // Fails when the endpoint is not an https address or the key cannot be read.
  static std::expected<AppUpdater, std::string> build(const UpdaterSettings& settings, std::string_view running_version,
                                                      std::string user_agent);

  // Nothing when the feed offers no version above the running one.
  std::expected<std::optional<UpdateOffer>, std::string> check();
  // The whole package, stored in the package folder as it arrives, once its signature has verified
  // and its trusted comment names the offered version ("version:1.0.19" as one of its tab- or
  // blank-separated fields), which must be above the running one. A package that announces or
  // sends more than the largest size is refused, and so is one that cannot be stored; a refused
  // package's file is gone by the time the error is given.
  std::expected<UpdatePackage, std::string> download(const UpdateOffer& offer, const ChunkSink& on_chunk);

 private:
  AppUpdater(UpdaterSettings settings, MinisignKey key, SemVer running, net::ClientOptions options);

  UpdaterSettings settings_;
  MinisignKey key_;
  SemVer running_;
  net::HttpClient client_;
};

}  // namespace kivo::tools
