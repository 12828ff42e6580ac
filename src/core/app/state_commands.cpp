#include "app/state_commands.h"

#include "json/write.h"
#include "kivo_version.h"
#include "queue/pump.h"

namespace kivo::app {

std::string state_json(bool ready, const settings::Settings& settings, const std::vector<queue::Job>& jobs,
                       std::string_view version, std::optional<std::uint16_t> bridge_port,
                       const programs::ToolVersions& tools) {
  // Written straight as text, keys in byte order, so a long job list costs one pass.
  std::string out;
  out.reserve(jobs.size() * 1024 + 4096);  // see jobs_json
  out += "{\"bridgePort\":";
  out += bridge_port ? std::to_string(*bridge_port) : "null";
  out += ",\"jobs\":[";
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (i) out += ',';
    json::append_record_sorted(out, jobs[i]);
  }
  out += "],\"ready\":";
  out += ready ? "true" : "false";
  out += ",\"settings\":";
  json::append_record_sorted(out, settings);
  out += ",\"tools\":{";
  bool first = true;
  for (const auto& [k, v] : tools) {  // std::map: already in byte order
    if (!first) out += ',';
    first = false;
    json::append_string(out, k);
    out += ':';
    json::append_string(out, v);
  }
  out += "},\"version\":";
  json::append_string(out, version);
  out += '}';
  return out;
}

CommandOutcome get_state(AppContext& ctx, const Args&) {
  auto& st = *ctx.state;
  const bool ready = tools::tools_ready(*st.tools);
  const settings::Settings settings = queue::settings_snapshot(*st.downloads);
  const auto jobs = queue::jobs_snapshot(*st.downloads);
  return state_json(ready, settings, jobs, kVersion, st.bridge_port, programs::load_tool_versions(st.tools->tools_dir));
}

CommandOutcome save_settings(AppContext& ctx, const Args& args) {
  auto stored = queue::apply_settings(*ctx.state->downloads, args.settings("settings"));
  if (!stored) return std::unexpected(stored.error());
  return json::write_record(*stored);
}

}  // namespace kivo::app
