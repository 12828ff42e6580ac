#pragma once
// The setup run: brings the tools folder up to date with the maker's manifest. Runs never overlap
// (each holds the setup lock from start to end, and waiting runs go in arrival order). Blocking:
// call it from a task of the task runtime, never from the main context.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tools/progress.h"
#include "tools/tools_state.h"

namespace kivo::tools {

// First links the tools the system already carries (found on `search_path`), then fetches the
// manifest ("/tools/manifest2.json", then "/tools/manifest.json"), and downloads, checks and
// installs each tool that is missing or out of date, reporting progress to `report`. Gives the ids
// put in place by this run (empty when everything was current), or the message of the first
// failure; the tools installed before a failure stay. When the server cannot be reached but every
// tool needed to work is in place, the run succeeds with what it linked.
std::expected<std::vector<std::string>, std::string> tools_setup(ToolsState& state, const ProgressSink& report,
                                                                 std::string_view search_path);

}  // namespace kivo::tools
