/*
 * Builds the web shell's page side: a placeholder page, the bridge script that gives the page
 * `window.kivo` (invoke over POST with the token header, listen over one shared EventSource,
 * assetUrl), the CSP hash that lets that inline script run, and the script's insertion into a
 * page. bridge_script and page_policy both derive from bridge_source, so the hash matches the
 * script only when both get the same token.
 */
#include "platform/web/page.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "app/app_config.h"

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

// `@TOKEN@` becomes the token as a JSON string literal. Invoke answers are JSON data only: the
// script never evaluates text it receives.
constexpr std::string_view bridge_template = R"(
(() => {
  "use strict";
  const token = @TOKEN@;
  let source = null;
  let opened = null;
  const stream = () => {
    if (!source) {
      source = new EventSource("/events?token=" + encodeURIComponent(token));
      // Handlers are in place once the stream is open; a failed attempt is retried by
      // EventSource itself and must not leave callers waiting.
      opened = new Promise((resolve) => {
        source.addEventListener("open", () => resolve(), { once: true });
        source.addEventListener("error", () => resolve(), { once: true });
      });
    }
    return opened;
  };
  const invoke = async (command, args) => {
    let response;
    try {
      response = await fetch("/invoke/" + command, {
        method: "POST",
        cache: "no-store",
        headers: { "X-Kivo-Token": token, "Content-Type": "application/json" },
        body: JSON.stringify(args === undefined ? {} : args),
      });
    } catch (error) {
      throw String(error && error.message ? error.message : error);
    }
    if (!response.ok) throw "HTTP " + response.status;
    const answer = await response.json();
    if (!answer.ok) throw answer.error;
    return answer.value;
  };
  const listen = async (event, handler) => {
    const ready = stream();
    const receive = (message) => {
      let payload = null;
      try {
        payload = JSON.parse(message.data);
      } catch (_) {}
      handler({ event, payload });
    };
    source.addEventListener(event, receive);
    await ready;
    return () => source.removeEventListener(event, receive);
  };
  const assetUrl = (path) =>
    new URL("/asset?path=" + encodeURIComponent(path) + "&token=" + encodeURIComponent(token),
            window.location.origin).href;
  Object.defineProperty(window, "kivo", {
    value: Object.freeze({ invoke, listen, assetUrl }),
    enumerable: true,
  });
})();
)";

// Only the text's side is lowered, so `word` must be lower case, as "<head", "<html" and
// "<!doctype" are. The callers pass an `at` found by find, below the size, so the subtraction
// cannot wrap.
bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

// The offset just past the first tag named `name` ("<head", "<html", "<!doctype").
std::optional<std::size_t> after_tag(std::string_view html, std::string_view name) {
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    if (!starts_with_nocase(html, at, name)) continue;
    auto next = at + name.size();
    // The name must end here: followed by '>', white space or the end of text, so "<header>" is
    // skipped when looking for "<head".
    if (next < html.size() && html[next] != '>' && !std::isspace(static_cast<unsigned char>(html[next]))) continue;
    auto close = html.find('>', next);
    // The first matching tag decides: when it has no closing '>', no later one is tried.
    if (close == std::string_view::npos) return std::nullopt;
    return close + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string_view placeholder_page() { return placeholder; }

std::string bridge_source(std::string_view token) {
  // With ensure_ascii off, non-ASCII stays UTF-8; invalid UTF-8 becomes U+FFFD instead of
  // throwing.
  auto literal = nlohmann::json(std::string(token)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Keeps "</script>" inside the literal from closing the element.
  for (auto at = literal.find("</"); at != std::string::npos; at = literal.find("</", at + 3)) {
    // "<\/" is JSON's escape for '/', so the script reads the same value; the search resumes past
    // the three characters written.
    literal.replace(at, 2, "<\\/");
  }
  std::string script(bridge_template);
  // The template holds a single @TOKEN@, seven characters long.
  script.replace(script.find("@TOKEN@"), 7, literal);
  return script;
}

std::string bridge_script(std::string_view token) { return "<script>" + bridge_source(token) + "</script>\n"; }

// The hash must be taken over the exact text between <script> and </script>, which is why
// page_policy hashes bridge_source, not bridge_script.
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
  // Just past <head>, else <html>, else the doctype, else the very start: for "<!doctype
  // html><html><head><title>" the script lands between "<head>" and "<title>".
  auto offset = at.value_or(0);
  std::string out;
  out.reserve(html.size() + script.size());
  out.append(html.substr(0, offset)).append(script).append(html.substr(offset));
  return out;
}

}  // namespace kivo::platform::web
