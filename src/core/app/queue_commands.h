#pragma once
// The page's commands on the download queue. Main context; a long add on the task runtime.
#include "app/router.h"

namespace kivo::app {

// `items` (NewJob records) → the new job ids as a JSON array, or "Not a web link: ...".
CommandOutcome add_downloads(AppContext& ctx, const Args& args);
// Each of these answers null, whatever the id names.
CommandOutcome pause_download(AppContext& ctx, const Args& args);
CommandOutcome resume_download(AppContext& ctx, const Args& args);
CommandOutcome cancel_download(AppContext& ctx, const Args& args);
CommandOutcome remove_download(AppContext& ctx, const Args& args);  // `id`, `deleteFile`
CommandOutcome pause_all(AppContext& ctx, const Args& args);
CommandOutcome resume_all(AppContext& ctx, const Args& args);
CommandOutcome clear_finished(AppContext& ctx, const Args& args);

}  // namespace kivo::app
