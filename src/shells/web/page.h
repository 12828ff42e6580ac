#pragma once
// What the web shell serves at "/": the page with the bridge script that gives it `window.kivo`
// (invoke, listen, assetUrl) over fetch and server-sent events. Any thread.
#include <string>
#include <string_view>

namespace kivo::platform::web {

// The page served until a real one is set.
std::string_view placeholder_page();

// The bridge's code, speaking to this shell with `token`.
std::string bridge_source(std::string_view token);
// The same code inside its <script> tags.
std::string bridge_script(std::string_view token);
// The policy's hash source for an inline script with exactly this text: "'sha256-<base64>'".
std::string script_hash_source(std::string_view source);
// The page's policy in this shell: everything from its own origin, plus the bridge by its hash.
std::string page_policy(std::string_view token);

// `html` with `script` placed right after its <head> tag (after <html>, after the doctype, or at
// the very start when the tags before it are missing).
std::string inject_script(std::string_view html, std::string_view script);

}  // namespace kivo::platform::web
