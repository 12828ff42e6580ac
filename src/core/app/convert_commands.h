#pragma once
// The page's converter commands: convert_media (main context) queues a conversion of a finished
// download's file or of a file the user picked; media_info (task runtime, it runs ffprobe) tells
// what a file holds.
#include "app/router.h"

namespace kivo::app {

// {id, path, preset, section}: the file of the job `id` (even when empty), else `path`, else "No
// file selected."; gives the new conversion job's id or the reason it was refused.
CommandOutcome convert_media(AppContext& ctx, const Args& args);
// {path}: the media_info object for an existing file, else "The file was moved or deleted.".
CommandOutcome media_info(AppContext& ctx, const Args& args);

}  // namespace kivo::app
