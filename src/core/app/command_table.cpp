/*
 * Lists every command the page may call, with where it runs, the arguments it takes and the
 * function that answers it. On each call the router searches this list by name and decodes the
 * JSON arguments against the entry's specs. It then uses the Runs value to choose the main context
 * or the task runtime. A name missing from this list makes dispatch return false, and the shell
 * then answers with its own not-found text. Each argument's ArgType decides whether a missing key
 * is an error, as with text, or an empty value, as with optional_text.
 */
#include "app/analysis_commands.h"
#include "app/browser_commands.h"
#include "app/convert_commands.h"
#include "app/follow_commands.h"
#include "app/link_commands.h"
#include "app/queue_commands.h"
#include "app/router.h"
#include "app/search_commands.h"
#include "app/state_commands.h"
#include "app/tools_commands.h"
#include "app/update_commands.h"
#include "app/voice_commands.h"
#include "app/window_commands.h"

namespace kivo::app {
namespace {

using enum ArgType;

// Built once, on first use, as a function-local static; C++ makes that first initialisation
// thread-safe, so calls from any thread see the same list.
const std::vector<CommandEntry>& table() {
  // Dispatch takes the first entry whose name matches, so a name listed twice would hide its later
  // entry. Runs::task entries go to the task runtime, or run right away when there is no runtime.
  // Runs::main_unless_large entries run on the main context, unless their arguments are large
  // enough that the router reads them on the task runtime; they then run there too.
  static const std::vector<CommandEntry> t = {
      // Application state, links, files and the clipboard.
      {"get_state", Runs::main, {}, get_state},
      {"take_pending", Runs::main, {}, take_pending},
      {"open_folder", Runs::main, {{"id", optional_text}}, open_folder},
      {"open_file", Runs::main, {{"id", text}}, open_file},
      {"play_file", Runs::main, {{"id", text}}, play_file},
      {"prefetch", Runs::main, {{"url", text}}, prefetch},
      {"convert_media", Runs::main,
       {{"id", optional_text}, {"path", optional_text}, {"preset", text}, {"section", optional_text}}, convert_media},
      {"open_url", Runs::main, {{"url", text}}, open_url},
      {"copy_text", Runs::main, {{"text", text}}, copy_text},
      {"read_clipboard", Runs::main, {}, read_clipboard},
      {"power_action", Runs::main, {{"action", text}}, power_action},
      {"quit_app", Runs::main, {}, quit_app},
      {"get_autostart", Runs::main, {}, get_autostart},
      {"set_autostart", Runs::main, {{"enabled", boolean}}, set_autostart},
      {"pick_folder", Runs::task, {}, pick_folder},
      {"pick_media_file", Runs::task, {}, pick_media_file},
      {"pick_media_files", Runs::task, {}, pick_media_files},
      // The download queue.
      {"add_downloads", Runs::main_unless_large, {{"items", new_jobs}}, add_downloads},
      {"pause", Runs::main, {{"id", text}}, pause_download},
      {"resume", Runs::main, {{"id", text}}, resume_download},
      {"cancel", Runs::main, {{"id", text}}, cancel_download},
      {"remove", Runs::main, {{"id", text}, {"deleteFile", boolean}}, remove_download},
      {"pause_all", Runs::main, {}, pause_all},
      {"resume_all", Runs::main, {}, resume_all},
      {"clear_finished", Runs::main, {}, clear_finished},
      {"save_settings", Runs::main, {{"settings", settings}}, save_settings},
      // Analysis and media.
      {"analyze", Runs::task, {{"url", text}, {"playlist", boolean}, {"cookieRef", optional_text}}, analyze},
      {"media_info", Runs::task, {{"path", text}}, media_info},
      // Tools and updates.
      {"setup_tools", Runs::task, {}, setup_tools},
      {"engine_info", Runs::task, {}, engine_info},
      {"update_engine", Runs::task, {}, update_engine},
      {"check_app_update", Runs::task, {}, check_app_update},
      {"install_app_update", Runs::task, {}, install_app_update},
      {"version_info", Runs::task, {}, version_info},
      // Search and voice.
      {"search_videos", Runs::task, {{"site", text}, {"query", text}, {"next", optional_text}}, search_videos},
      {"search_suggest", Runs::task, {{"query", text}}, search_suggest},
      {"search_related", Runs::task, {{"id", text}}, search_related},
      {"quick_preview", Runs::task, {{"url", text}}, quick_preview},
      {"voice_listen", Runs::task, {{"lang", optional_text}}, voice_listen},
      {"voice_languages", Runs::task, {}, voice_languages},
      {"voice_stop", Runs::main, {}, voice_stop},
      {"voice_settings", Runs::main, {{"which", text}}, voice_settings},
      // Following channels.
      {"follow_add", Runs::task, {{"url", text}, {"kind", text}}, follow_add},
      {"follow_list", Runs::main, {}, follow_list},
      {"follow_remove", Runs::main, {{"id", text}}, follow_remove},
      {"follow_check", Runs::task, {}, follow_check},
      // The browser extension.
      {"browser_list", Runs::task, {}, browser_list},
      {"add_to_browser", Runs::task, {{"id", text}, {"mode", text}}, add_to_browser},
      {"copy_extension_path", Runs::main, {}, copy_extension_path},
      {"open_extension_folder", Runs::main, {}, open_extension_folder},
  };
  return t;
}

}  // namespace

// Exposes the static vector as a span, so the view stays valid for the rest of the program.
std::span<const CommandEntry> command_table() { return table(); }

}  // namespace kivo::app
