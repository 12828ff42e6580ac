#pragma once
// The page's commands for the program itself: quit_app, take_pending, get_autostart,
// set_autostart, power_action and the three pickers. The pickers run on the task runtime (they
// wait for the user); the rest on the main context.
#include "app/router.h"

namespace kivo::app {

// Stops every download and ends the program with exit code 0.
CommandOutcome quit_app(AppContext& ctx, const Args& args);
// Every waiting hand-over record, oldest first.
CommandOutcome take_pending(AppContext& ctx, const Args& args);
CommandOutcome get_autostart(AppContext& ctx, const Args& args);
// Switches autostart and answers whether it is on now, as read back.
CommandOutcome set_autostart(AppContext& ctx, const Args& args);
// After-done action "sleep", "shutdown" or "close": clears afterDone and saves first, always;
// the system programs are started and not waited for.
CommandOutcome power_action(AppContext& ctx, const Args& args);

// The pickers ask the shell on the main context and wait for the user's answer: a path or null,
// a list (empty on cancel). Task runtime only.
CommandOutcome pick_folder(AppContext& ctx, const Args& args);
CommandOutcome pick_media_file(AppContext& ctx, const Args& args);
CommandOutcome pick_media_files(AppContext& ctx, const Args& args);

}  // namespace kivo::app
