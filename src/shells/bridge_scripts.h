#pragma once
// The shells' bridge scripts (shells/web/bridge.js, shells/linux/page_bridge.js, and the desktop
// shell's measurement script shells/linux/load_report.js), compiled in
// as written. Each holds placeholders of the form "@NAME@" (with the quotes) that its shell
// replaces by JSON string literals before injecting it. Any thread.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/page_assets.h"

namespace kivo::platform {

// Keyed "web/bridge.js", "linux/page_bridge.js" and "linux/load_report.js".
std::span<const app::EmbeddedFile> bridge_scripts();

// The script under `key`, every "@NAME@" replaced by the JSON string literal of its value, with
// "</" written "<\/" so that the text can also stand inside a <script> element.
std::string filled_bridge_script(std::string_view key,
                                 std::initializer_list<std::pair<std::string_view, std::string_view>> values);

}  // namespace kivo::platform
