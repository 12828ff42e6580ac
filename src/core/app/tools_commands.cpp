/*
 * Commands that run the tools setup, report engine and tool versions, and update the engine, plus
 * the upkeep ticker; setup runs forward each progress report to the page as a "tools" event
 * through the shell, and each run is given the process's PATH.
 */
#include "app/tools_commands.h"

#include <cstdlib>

#include "convert/hw_probe.h"
#include "json/record.h"
#include "tools/engine_update.h"
#include "tools/maintenance.h"
#include "tools/setup_run.h"

namespace kivo::app {
namespace {

tools::ProgressSink progress_events(const std::shared_ptr<platform::Shell>& shell) {
  // The shared pointer is captured by copy, so the sink keeps the shell alive as long as the setup
  // or upkeep holds it.
  return [shell](const tools::ToolProgress& p) { shell->emit("tools", json::write_record(p)); };
}

std::string search_path() {
  const char* path = std::getenv("PATH");
  // An unset PATH becomes an empty search path rather than a null pointer.
  return path ? path : "";
}

json::Value text_list(const std::vector<std::string>& ids) {
  json::Value list = json::Value::array();
  for (const auto& id : ids) list.push_back(id);
  return list;
}

}  // namespace

CommandOutcome setup_tools(AppContext& ctx, const Args&) {
  auto ids = tools::tools_setup(*ctx.state->tools, progress_events(ctx.shell), search_path());
  // Whatever the set-up did, the ffmpeg it leaves may be another one.
  convert::hw_probe_thread(ctx.state->downloads->folders().tools);
  if (!ids) return std::unexpected(ids.error());
  return json::dump(text_list(*ids));
}

CommandOutcome engine_info(AppContext& ctx, const Args&) {
  const auto& tools = *ctx.state->tools;
  json::Value versions = json::Value::object();
  for (const auto& [key, value] : tools::load_tool_versions(tools.tools_dir)) versions[key] = value;
  const auto engine = tools::probe_engine_version(tools);
  return json::dump(json::Value{{"tools", std::move(versions)}, {"ytdlp", engine ? json::Value(*engine) : nullptr}});
}

CommandOutcome update_engine(AppContext& ctx, const Args&) {
  auto& tools = *ctx.state->tools;
  auto setup = tools::tools_setup(tools, progress_events(ctx.shell), search_path());
  auto update = tools::engine_self_update(tools);
  if (update) return ok_text(update->empty() ? "Engine is up to date." : *update);
  // On a failed update the setup's error takes precedence when the setup failed too; otherwise the
  // setup's result is not used.
  return std::unexpected(setup ? update.error() : setup.error());
}

std::unique_ptr<clock::Ticker> start_tools_maintenance(const AppContext& ctx) {
  auto shell = ctx.shell;
  return tools::tools_maintenance_task(
      ctx.state->tools, progress_events(shell),
      [shell](const std::vector<std::string>& ids) { shell->emit("tools-updated", json::dump(text_list(ids))); },
      search_path(), ctx.state->stop.get_token());
}

}  // namespace kivo::app
