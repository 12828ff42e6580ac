/*
 * Adapts the follow store to page commands and writes each result as JSON text.
 */
#include "app/follow_commands.h"

#include "follow/adding.h"
#include "follow/checker.h"
#include "follow/store.h"

namespace kivo::app {

CommandOutcome follow_add(AppContext& ctx, const Args& args) {
  auto added = follow::add_follow(*ctx.state->follows, *ctx.state->downloads, args.text("url"), args.text("kind"));
  if (!added) return std::unexpected(added.error());
  return json::write_record(*added);
}

CommandOutcome follow_list(AppContext& ctx, const Args&) {
  std::string out = "[";
  for (const auto& f : follow::list_follows(*ctx.state->follows)) {
    // A size above 1 means a record already follows the opening bracket, so a comma goes before
    // the next one.
    if (out.size() > 1) out += ',';
    json::append_record(out, f);
  }
  out += ']';
  return out;
}

CommandOutcome follow_remove(AppContext& ctx, const Args& args) {
  if (auto saved = follow::remove_follow(*ctx.state->follows, args.text("id")); !saved)
    return std::unexpected(saved.error());
  return ok_null();
}

CommandOutcome follow_check(AppContext& ctx, const Args&) {
  // The count is returned as a bare JSON number.
  return std::to_string(follow::check_follows(*ctx.state->follows, *ctx.state->downloads));
}

}  // namespace kivo::app
