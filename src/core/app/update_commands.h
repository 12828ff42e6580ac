#pragma once
// The page's commands for the program's own update and the versions screen. Task runtime.
#include "app/router.h"

namespace kivo::app {

// version_info {}: the running and offered program version and, for each tool of the tools
// manifest, the installed and offered version, with the time of the answer. Both documents are
// fetched at once; an unreachable one gives the offline answer rather than an error.
CommandOutcome version_info(AppContext& ctx, const Args& args);
// check_app_update {}: {version, notes} of an offered update, or null.
CommandOutcome check_app_update(AppContext& ctx, const Args& args);
// install_app_update {}: downloads the offered update with "update-progress" events, installs it
// and restarts; answers only on failure.
CommandOutcome install_app_update(AppContext& ctx, const Args& args);

}  // namespace kivo::app
