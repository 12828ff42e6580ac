#pragma once
// Sweeping the tools folder after a setup run or an engine self-update. Any thread; the callers
// hold the setup lock, so no installation is staging at the same time.
#include "tools/tools_state.h"

namespace kivo::tools {

// Deletes moved-aside tool files (names holding ".old-"; a file still in use stays for a later
// sweep) and the engine folders ("yt-dlp-*") that tools.json does not name, except one that a
// running child of ours was started from. Never fails; nothing is reported.
void cleanup_tool_leftovers(ToolsState& state);

}  // namespace kivo::tools
