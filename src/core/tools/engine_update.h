#pragma once
// The engine's own version and its own update switch. Both block while the engine runs: call them
// from a task of the task runtime, never from the main context.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tools_state.h"

namespace kivo::tools {

// The engine's answer to "--version", trimmed; none when it cannot be started, prints nothing or
// does not answer within the state's probe limit (its process group is then killed). The exit
// status does not matter.
std::optional<std::string> probe_engine_version(const ToolsState& state);

// Runs "<engine> --ignore-config -U" under the setup lock (so its cleanup never meets a staging
// install), for at most the state's update limit. Afterwards, whatever the outcome, records the
// version the engine now reports in tools.json and sweeps the tools folder. Gives the engine's
// own line about the update (empty when it printed none), or as the error: the system's reason
// when the engine could not be started, that line after a failure, else "Engine update failed.".
std::expected<std::string, std::string> engine_self_update(ToolsState& state);

// The line of the engine's update output that tells the user what happened: the first holding
// "Updated yt-dlp" or "up to date", or beginning "ERROR", trimmed; empty when there is none.
std::string update_message(std::string_view output);

}  // namespace kivo::tools
