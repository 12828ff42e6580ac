/*
 * Implements the page's site-search commands: each reads its arguments, calls the matching search
 * function with the shared client and current site list, and returns compact JSON text or an error
 * text. Only search_videos uses search_services, which also lets the search run the engine under a
 * time limit. The site list can be replaced at start-up from KIVO_SEARCH_SITES.
 */
#include "app/search_commands.h"

#include <cstdio>
#include <cstdlib>

#include "search/innertube.h"
#include "search/suggestions.h"
#include "programs/engine_command.h"
#include "programs/runner.h"

namespace kivo::app {
namespace {

// Dumps compactly (indent -1) and replaces invalid UTF-8 instead of failing.
CommandOutcome json_text(const json::Value& value) {
  return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace

void apply_search_sites_override() {
  const char* text = std::getenv("KIVO_SEARCH_SITES");
  // Unset or empty keeps the current sites.
  if (!text || !*text) return;
  auto sites = search::sites_from_text(text);
  if (!sites) {
    std::fprintf(stderr, "KIVO_SEARCH_SITES ignored: %s\n", sites.error().c_str());
    return;
  }
  search::set_sites(std::move(*sites));
}

search::SearchServices search_services(AppContext& ctx) {
  // The run closure holds this shared pointer, so the manager outlives any engine run started
  // through it.
  std::shared_ptr<queue::DownloadManager> manager = ctx.state->downloads;
  search::SearchServices s;
  s.client = &search::search_client();
  s.sites = search::sites();
  s.engine.cache_dir = manager->folders().data / "cache";
  s.engine.run = [manager](const std::vector<std::string>& args,
                           std::chrono::seconds limit) -> std::expected<search::EngineOutput, std::string> {
    auto command = programs::engine_command(manager->folders(), args);
    auto run = programs::run_with_timeout(command, limit);
    // Only a run that could not be made is an error; a failing engine still returns its output
    // with success false.
    if (!run) return std::unexpected(run.error());
    return search::EngineOutput{std::move(run->stdout_text), std::move(run->stderr_text), run->success};
  };
  return s;
}

CommandOutcome search_videos(AppContext& ctx, const Args& args) {
  auto page = search::search_videos(search_services(ctx), args.text("site"), args.text("query"),
                                    args.optional_text("next"));
  if (!page) return std::unexpected(page.error());
  return json_text(search::page_json(*page));
}

CommandOutcome search_related(AppContext&, const Args& args) {
  auto items = search::search_related(search::search_client(), search::sites(), args.text("id"));
  if (!items) return std::unexpected(items.error());
  return json_text(json::Value{{"items", std::move(*items)}});
}

CommandOutcome search_suggest(AppContext&, const Args& args) {
  return json_text(search::search_suggest(search::search_client(), search::sites(), args.text("query")));
}

CommandOutcome quick_preview(AppContext&, const Args& args) {
  return json_text(search::quick_preview(search::sites(), args.text("url")));
}

}  // namespace kivo::app
