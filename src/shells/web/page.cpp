/*
 * Builds the page the web shell serves. It supplies a placeholder page, fills the bridge script
 * with the token, hashes that script for the content policy, and places it after the first <head>,
 * <html> or doctype tag. The hash is taken over bridge_source, the exact text that bridge_script
 * wraps in its tags. So the inline script the page carries matches the hash the policy allows.
 */
#include "shells/web/page.h"

#include <algorithm>
#include <optional>

#include <glib.h>

#include "app/app_config.h"
#include "shells/bridge_scripts.h"
#include "text/ascii.h"

namespace kivo::platform::web {

namespace {

constexpr std::string_view placeholder = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>KIVO Video Dizadidoru</title>
</head>
<body>
<p>The web shell is running; the page has not been set.</p>
</body>
</html>
)";

// `word` must be lowercase, since only the page's side is lowered; the size check comes first so
// that reads near the end of `html` stay inside it.
bool starts_with_nocase(std::string_view html, std::size_t at, std::string_view word) {
  if (html.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (text::ascii_lower(html[at + i]) != word[i]) return false;
  }
  return true;
}

// The offset just past the first tag named `name` ("<head", "<html", "<!doctype").
std::optional<std::size_t> after_tag(std::string_view html, std::string_view name) {
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    if (!starts_with_nocase(html, at, name)) continue;
    auto next = at + name.size();
    // The name must end at '>' or whitespace, so "<headline" is not taken for "<head".
    if (next < html.size() && html[next] != '>' && !std::isspace(static_cast<unsigned char>(html[next]))) continue;
    auto close = html.find('>', next);
    // An unclosed tag ends the search rather than trying a later match.
    if (close == std::string_view::npos) return std::nullopt;
    return close + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string_view placeholder_page() { return placeholder; }

std::string bridge_source(std::string_view token) { return filled_bridge_script("web/bridge.js", {{"TOKEN", token}}); }

std::string bridge_script(std::string_view token) { return "<script>" + bridge_source(token) + "</script>\n"; }

std::string script_hash_source(std::string_view source) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(source.data()), static_cast<gssize>(source.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* encoded = g_base64_encode(digest, length);
  std::string out = std::string("'sha256-") + encoded + "'";
  g_free(encoded);
  return out;
}

std::string page_policy(std::string_view token) {
  // Media, images, events and commands all come from the shell's own origin, which 'self' covers.
  const std::string hashes[] = {script_hash_source(bridge_source(token))};
  return app::content_security_policy({}, {}, hashes);
}

std::string inject_script(std::string_view html, std::string_view script) {
  auto at = after_tag(html, "<head");
  if (!at) at = after_tag(html, "<html");
  if (!at) at = after_tag(html, "<!doctype");
  // With no tag found the script goes first; for "<html><head><title>" the offset falls just after
  // "<head>", ahead of the title.
  auto offset = at.value_or(0);
  std::string out;
  out.reserve(html.size() + script.size());
  out.append(html.substr(0, offset)).append(script).append(html.substr(offset));
  return out;
}

}  // namespace kivo::platform::web
