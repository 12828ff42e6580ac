#pragma once
// The page's small commands for finished downloads, links and the clipboard: open_folder,
// open_file, play_file, open_url, copy_text and read_clipboard. Main context.
#include "app/router.h"

namespace kivo::app {

// The longest text copy_text puts on the clipboard, in UTF-8 bytes.
inline constexpr std::size_t kMaxCopyBytes = 300;
// read_clipboard gives texts shorter than this many bytes (after trimming), else null.
inline constexpr std::size_t kMaxClipboardBytes = 4096;

// Reveals a job's file, else opens its folder, else (no id, unknown id) the download folder;
// folders are created first when missing.
CommandOutcome open_folder(AppContext& ctx, const Args& args);
// Opens a job's file or result folder with its default handler.
CommandOutcome open_file(AppContext& ctx, const Args& args);
// Lets the page load a job's file (a regular file only) and gives its path.
CommandOutcome play_file(AppContext& ctx, const Args& args);
// Opens a web link (the trimmed text that was checked) in the user's browser; "bad url" else.
CommandOutcome open_url(AppContext& ctx, const Args& args);
// Puts at most 300 bytes of text on the clipboard; "too long" else.
CommandOutcome copy_text(AppContext& ctx, const Args& args);
// The clipboard's text, trimmed, when shorter than 4096 bytes; null otherwise.
CommandOutcome read_clipboard(AppContext& ctx, const Args& args);

}  // namespace kivo::app
