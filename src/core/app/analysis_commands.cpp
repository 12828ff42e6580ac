/*
 * Handles the page's analyze and prefetch commands: analyze waits for the download manager's
 * cached analysis of the trimmed link and returns it as compact JSON, replacing invalid UTF-8
 * rather than failing, while prefetch starts a detached analysis and answers null at once.
 */
#include "app/analysis_commands.h"

#include <thread>

#include "text/unicode.h"
#include "url/url.h"
#include "workers/analysis.h"

namespace kivo::app {

CommandOutcome analyze(AppContext& ctx, const Args& args) {
  const std::string link(text::trim(args.text("url")));
  auto outcome = workers::analyze_cached(*ctx.state->downloads, link, args.boolean("playlist"),
                                         args.optional_text("cookieRef"));
  if (!outcome) return std::unexpected(outcome.error());
  return outcome->dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

CommandOutcome prefetch(AppContext& ctx, const Args& args) {
  const std::string& link = args.text("url");
  // A text that is not a web link gets null and starts no thread.
  if (!url::is_web_link(link)) return ok_null();
  try {
    std::thread(workers::prefetch_thread, ctx.state->downloads, link).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the cache simply stays cold.
  }
  return ok_null();
}

}  // namespace kivo::app
