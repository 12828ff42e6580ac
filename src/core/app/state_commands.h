#pragma once
// The page's view of the whole state, and the settings it saves. Main context.
#include "app/router.h"
#include "programs/tool_paths.h"

namespace kivo::app {

// {bridgePort, jobs, ready, settings, tools, version}, every object's keys in byte order; written
// in ASCII, other characters as \u escapes.
CommandOutcome get_state(AppContext& ctx, const Args& args);
// Stores the settings and answers them as stored, keys in declaration order.
CommandOutcome save_settings(AppContext& ctx, const Args& args);

// The get_state text for the given parts (shared with the benchmark).
std::string state_json(bool ready, const settings::Settings& settings, const std::vector<queue::Job>& jobs,
                       std::string_view version, std::optional<std::uint16_t> bridge_port,
                       const programs::ToolVersions& tools);

}  // namespace kivo::app
