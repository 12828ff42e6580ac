#pragma once
// The page's commands for the browser extension: browser_list and add_to_browser (task runtime),
// copy_extension_path and open_extension_folder (main context).
#include "app/router.h"

namespace kivo::app {

// {browsers, extensionDir}; never fails.
CommandOutcome browser_list(AppContext& ctx, const Args& args);
// `id`, `mode` → {mode:"store"} or {dir, mode:"dev", page}, or the error text.
CommandOutcome add_to_browser(AppContext& ctx, const Args& args);
// Puts the extension folder's path on the clipboard and answers it.
CommandOutcome copy_extension_path(AppContext& ctx, const Args& args);
// Opens the extension folder in the file manager; null.
CommandOutcome open_extension_folder(AppContext& ctx, const Args& args);

}  // namespace kivo::app
