#pragma once
// The page's commands for the outside programs: the setup run, the engine's version and its own
// update; and the tools upkeep that start-up runs.
#include <memory>

#include "app/router.h"
#include "clock/ticker.h"

namespace kivo::app {

// setup_tools {}: runs the tools setup (waiting for a run in progress), sending "tools" events,
// then starts the encoder probe; answers the ids put in place as an array of texts, or the run's
// error text. Task runtime.
CommandOutcome setup_tools(AppContext& ctx, const Args& args);

// engine_info {}: {"tools": tools.json's map, "ytdlp": the engine's version or null}. Task runtime.
CommandOutcome engine_info(AppContext& ctx, const Args& args);

// update_engine {}: a setup run (with its "tools" events), then the engine's own update, whatever
// the setup's outcome; answers the engine's message, or "Engine is up to date." when it printed
// none. A failed update fails with the setup's error when that failed too, else its own. Task
// runtime.
CommandOutcome update_engine(AppContext& ctx, const Args& args);

// Starts the tools upkeep (tools/maintenance.h) on the state's tools until the state's stop: its
// runs send "tools" events, and "tools-updated" with the ids a run installed.
std::unique_ptr<clock::Ticker> start_tools_maintenance(const AppContext& ctx);

}  // namespace kivo::app
