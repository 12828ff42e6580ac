/*
 * Builds the compiled-in application configuration from the generated version constants and
 * assembles the page's content security policy text. generated_context relies on parse_version to
 * turn the version text into numbers and fails only through it. content_security_policy only
 * splices the given origin and hash lists into fixed directives.
 */
#include "app/app_config.h"

#include <charconv>

#include "kivo_version.h"

namespace kivo::app {

std::expected<Version, std::string> parse_version(std::string_view text) {
  Version v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = text;
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return std::unexpected("bad version text: " + std::string(text));
    auto piece = rest.substr(0, dot);
    // A part too large for unsigned fails through ec, and any leftover character fails through the
    // end check.
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size())
      return std::unexpected("bad version text: " + std::string(text));
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::expected<AppConfig, std::string> generated_context() {
  auto version = parse_version(kVersion);
  if (!version) return std::unexpected(version.error());
  AppConfig c;
  c.product_name = kProductName;
  c.version_text = kVersion;
  c.version = *version;
  c.identifier = kAppId;
  c.package_name = "kivo-video-downloader";
  c.authors = "Brannic";
  c.description = kProductName;
  c.window.title = kProductName;
  c.updater.endpoints = {std::string(kDefaultUpdateEndpoint)};
  c.updater.pubkey = std::string(kDefaultUpdatePubkey);
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
  return c;
}

std::string content_security_policy(std::span<const std::string> asset_origins,
                                    std::span<const std::string> ipc_origins,
                                    std::span<const std::string> script_hashes) {
  // Each source gets a leading space, so an empty list adds nothing and the directive keeps only
  // its fixed sources.
  auto join = [](std::span<const std::string> sources) {
    std::string out;
    for (const auto& s : sources) out += " " + s;
    return out;
  };
  const std::string assets = join(asset_origins);
  return "default-src 'self'; "
         "img-src 'self' https: http: data: blob:" + assets + "; "
         "media-src 'self'" + assets + " blob:; "
         "frame-src https://www.youtube-nocookie.com https://www.youtube.com https://www.dailymotion.com "
         "https://geo.dailymotion.com https://w.soundcloud.com; "
         "style-src 'self' 'unsafe-inline'; "
         "font-src 'self' data:; "
         "script-src 'self'" + join(script_hashes) + "; "
         "connect-src 'self'" + join(ipc_origins);
}

}  // namespace kivo::app
