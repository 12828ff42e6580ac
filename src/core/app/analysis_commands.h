#pragma once
// The page's link-analysis commands.
#include "app/router.h"

namespace kivo::app {

// analyze {url, playlist, cookieRef}: the analysis result object of the trimmed link, or its error
// text. Task runtime (it blocks for as long as the engine reads the link).
CommandOutcome analyze(AppContext& ctx, const Args& args);
// prefetch {url}: when the url is a web link, analyses it on a detached thread so that a later
// analyze is answered from the cache; answers null at once. Main context.
CommandOutcome prefetch(AppContext& ctx, const Args& args);

}  // namespace kivo::app
