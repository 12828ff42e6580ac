/*
 * Passes the page's queue commands to the download manager and turns its results into JSON
 * answers. An add returns the new ids as an array, the other commands return null, and any failure
 * returns the manager's error text.
 */
#include "app/queue_commands.h"

#include "json/write.h"
#include "queue/adding.h"
#include "queue/job_commands.h"

namespace kivo::app {

CommandOutcome add_downloads(AppContext& ctx, const Args& args) {
  // The router has already decoded new_jobs and cut the list at kAddLimit items plus one empty
  // item, so add_jobs is the one that reports an add that is too large.
  auto ids = queue::add_jobs(*ctx.state->downloads, args.new_jobs("items"));
  if (!ids) return std::unexpected(ids.error());
  std::string out = "[";
  for (std::size_t i = 0; i < ids->size(); ++i) {
    // A comma goes before every id except the first; no ids gives "[]".
    if (i) out += ',';
    json::append_string(out, (*ids)[i]);
  }
  out += ']';
  return out;
}

CommandOutcome pause_download(AppContext& ctx, const Args& args) {
  if (auto saved = queue::pause_job(*ctx.state->downloads, args.text("id")); !saved) return std::unexpected(saved.error());
  return ok_null();
}

CommandOutcome resume_download(AppContext& ctx, const Args& args) {
  if (auto saved = queue::resume_job(*ctx.state->downloads, args.text("id")); !saved) return std::unexpected(saved.error());
  return ok_null();
}

CommandOutcome cancel_download(AppContext& ctx, const Args& args) {
  if (auto saved = queue::cancel_job(*ctx.state->downloads, args.text("id")); !saved) return std::unexpected(saved.error());
  return ok_null();
}

CommandOutcome remove_download(AppContext& ctx, const Args& args) {
  // deleteFile is a required boolean, so a call without it fails in argument decoding before it
  // reaches remove_job.
  if (auto saved = queue::remove_job(*ctx.state->downloads, args.text("id"), args.boolean("deleteFile")); !saved) return std::unexpected(saved.error());
  return ok_null();
}

CommandOutcome pause_all(AppContext& ctx, const Args&) {
  if (auto saved = queue::pause_all_jobs(*ctx.state->downloads); !saved) return std::unexpected(saved.error());
  return ok_null();
}

CommandOutcome resume_all(AppContext& ctx, const Args&) {
  if (auto saved = queue::resume_all_jobs(*ctx.state->downloads); !saved) return std::unexpected(saved.error());
  return ok_null();
}

CommandOutcome clear_finished(AppContext& ctx, const Args&) {
  if (auto saved = queue::clear_finished_jobs(*ctx.state->downloads); !saved) return std::unexpected(saved.error());
  return ok_null();
}

}  // namespace kivo::app
