#include "app/tools_commands.h"

#include <cstdlib>

#include "convert/hw_probe.h"
#include "json/record.h"
#include "tools/setup_run.h"

namespace kivo::app {
namespace {

tools::ProgressSink progress_events(const std::shared_ptr<platform::Shell>& shell) {
  return [shell](const tools::ToolProgress& p) { shell->emit("tools", json::write_record(p)); };
}

std::string search_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

}  // namespace

CommandOutcome setup_tools(AppContext& ctx, const Args&) {
  auto ids = tools::tools_setup(*ctx.state->tools, progress_events(ctx.shell), search_path());
  // Whatever the set-up did, the ffmpeg it leaves may be another one.
  convert::hw_probe_thread(ctx.state->downloads->folders().tools);
  if (!ids) return std::unexpected(ids.error());
  json::Value list = json::Value::array();
  for (const auto& id : *ids) list.push_back(id);
  return json::dump(list);
}

}  // namespace kivo::app
