#pragma once
// The page's site-search commands: search_videos, search_related, search_suggest and
// quick_preview. Task runtime (each blocks for its requests and engine runs).
#include "app/router.h"
#include "search/site_search.h"

namespace kivo::app {

// How a search reaches the sites and the engine from the application state.
search::SearchServices search_services(AppContext& ctx);

// Points the search at the sites named in KIVO_SEARCH_SITES (see search::sites_from_text), for
// trials against stand-ins; a bad value is reported on standard error and ignored. Start-up.
void apply_search_sites_override();

// search_videos {site, query, next}: a page {items, next}, or the error text.
CommandOutcome search_videos(AppContext& ctx, const Args& args);
// search_related {id}: {items}, or "Not a YouTube video." / the request's error text.
CommandOutcome search_related(AppContext& ctx, const Args& args);
// search_suggest {query}: up to 10 texts; never fails.
CommandOutcome search_suggest(AppContext& ctx, const Args& args);
// quick_preview {url}: {title, uploader, thumbnail} or null; never fails.
CommandOutcome quick_preview(AppContext& ctx, const Args& args);

}  // namespace kivo::app
