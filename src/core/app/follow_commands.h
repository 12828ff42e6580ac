#pragma once
// The page's commands on followed channels.
#include "app/router.h"

namespace kivo::app {

// follow_add {url, kind}: the new follow, or the text the user sees. Task runtime (the engine
// reads the channel).
CommandOutcome follow_add(AppContext& ctx, const Args& args);
// follow_list: every follow in list order. Main context.
CommandOutcome follow_list(AppContext& ctx, const Args& args);
// follow_remove {id}: null, whatever the id names. Main context.
CommandOutcome follow_remove(AppContext& ctx, const Args& args);
// follow_check: the number of videos one check queued; 0 when a check was already running. Task
// runtime; sends no event.
CommandOutcome follow_check(AppContext& ctx, const Args& args);

}  // namespace kivo::app
