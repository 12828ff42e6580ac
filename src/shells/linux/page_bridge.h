#pragma once
// What passes between the page and the desktop shell, as plain text, kept apart from GTK so it
// can be checked on its own. The page gets `window.kivo` from a script injected into the top
// frame at document start; it posts each call as JSON with the per-run token, and the shell
// answers replies and events, in order, as one JSON text handed to a fixed function of that
// script (data, never script). Any thread.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/command.h"

namespace kivo::platform::desktop {

// The page's origin and the address of the page itself.
inline constexpr std::string_view kPageOrigin = "kivo://app";
inline constexpr std::string_view kPageScheme = "kivo";
// The name of the script message channel and of the function that takes replies and events.
inline constexpr std::string_view kMessageHandler = "kivo";
inline constexpr std::string_view kDeliverCall = "window.__kivoDeliver(message);";

// The injected script: window.kivo.invoke(command, args) -> Promise, listen(event, handler) ->
// Promise of an unlisten function (the handler gets {event, payload}), assetUrl(path) -> the
// media server's address of a local file. `token` and `media_base` enter it as JSON strings.
std::string bridge_script(std::string_view token, std::string_view media_base);

// One call the page posted.
struct PageCall {
  std::uint64_t id = 0;
  std::string command;
  std::string args_json;
};

// Reads a posted message; nothing when it is not a well-formed call carrying `token`.
std::optional<PageCall> read_page_call(std::string_view message, std::string_view token);

// The texts the page's deliver function takes.
std::string reply_message(std::uint64_t id, app::CommandOutcome outcome);
std::string event_message(std::string_view name, std::string_view payload_json);

// The page's texts (replies and events) in order, as few texts for its deliver function: a run of
// them as one JSON list, of at most `most_bytes` unless a text alone is longer, and a text alone
// as it stands. A reply ends its run: what waits for it in the page runs before the page takes the
// messages after it, as when each came alone. One text per message costs the window's main thread
// and the page a trip through WebKit's message channel each; a large add announces thirty thousand
// jobs at once.
std::vector<std::string> joined_messages(std::deque<std::string> messages, std::size_t most_bytes);

// `message` with every character outside ASCII written as a JSON escape, which reads back as the
// same value (an invalid UTF-8 byte as U+FFFD). The web view holds an ASCII text in one byte a
// character and any other in two, and a long text is converted and copied several times on its
// way to the page: in one byte each copy costs half, and JSON.parse reads it faster too. A text
// that is ASCII already (get_state's answer) passes as it is, after one look.
std::string ascii_message(std::string message);

// A memory file holding exactly `text`, sealed so that nothing can change it any more (the
// module in the web process checks the seals before it maps the file); -1 when the system
// refuses one. A long message goes to the page in one: the web process maps it instead of taking
// its copy through WebKit's message channel.
int sealed_text_file(std::string_view text);

// True for an address on the page's own origin.
bool is_page_origin(std::string_view uri);

// What the page's origin serves at /index.html, built once: the page as one document (its style
// and script written in, so it loads with one request) with its policy as a meta tag, and the
// policy itself, which lets the inline script in by its hash. Where the page cannot be joined,
// index.html as it stands, which then fetches app.css and app.js.
struct PageSource {
  std::string policy;
  std::string document;
};
// `asset_origins` are the origins the page may load media and images from besides its own.
PageSource page_source(std::span<const std::string> asset_origins);

// The answer of the page scheme for one address: the page's document and its two files under the
// policy (as a header; the document carries it as a meta tag too), 404 for anything else.
struct SchemeAnswer {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
SchemeAnswer page_answer(std::string_view uri, const PageSource& source);

}  // namespace kivo::platform::desktop
