#pragma once
// The page's commands for the outside programs: the setup run (and, with the engine's own
// commands, its version and self-update).
#include "app/router.h"

namespace kivo::app {

// setup_tools {}: runs the tools setup (waiting for a run in progress), sending "tools" events;
// answers the ids put in place as an array of texts, or the run's error text. Task runtime.
CommandOutcome setup_tools(AppContext& ctx, const Args& args);

}  // namespace kivo::app
