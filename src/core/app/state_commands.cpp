#include "app/state_commands.h"

#include "app/state_records.h"

#include "json/write.h"
#include "kivo_version.h"
#include "queue/pump.h"

namespace kivo::app {

namespace {

// The text after the job list: the settings and tools records stay small.
constexpr std::size_t kTailRoom = 16 * 1024;

// Written straight as text, keys in byte order, so a long job list costs one pass. The answer is
// ASCII, its other characters written as escapes (json::make_ascii): `append_jobs` appends the job
// list in that form, and the rest is made so here.
template <class AppendJobs>
std::string write_state(bool ready, const settings::Settings& settings, AppendJobs&& append_jobs,
                        std::string_view version, std::optional<std::uint16_t> bridge_port,
                        const programs::ToolVersions& tools) {
  std::string out;
  out += "{\"bridgePort\":";
  out += bridge_port ? std::to_string(*bridge_port) : "null";
  out += ",\"jobs\":";
  append_jobs(out);
  std::string rest = ",\"ready\":";
  rest += ready ? "true" : "false";
  rest += ",\"settings\":";
  json::append_record_sorted(rest, settings);
  rest += ",\"tools\":{";
  bool first = true;
  for (const auto& [k, v] : tools) {  // std::map: already in byte order
    if (!first) rest += ',';
    first = false;
    json::append_string(rest, k);
    rest += ':';
    json::append_string(rest, v);
  }
  rest += "},\"version\":";
  json::append_string(rest, version);
  rest += '}';
  json::append_ascii(out, rest);
  return out;
}

}  // namespace

std::string state_json(bool ready, const settings::Settings& settings, const std::vector<queue::Job>& jobs,
                       std::string_view version, std::optional<std::uint16_t> bridge_port,
                       const programs::ToolVersions& tools) {
  const auto append_jobs = [&](std::string& out) {
    out.reserve(jobs.size() * 1024 + kTailRoom);  // see jobs_json
    out += '[';
    std::string record;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (i) out += ',';
      record.clear();
      json::append_record_sorted(record, jobs[i]);
      json::append_ascii(out, record);
    }
    out += ']';
  };
  return write_state(ready, settings, append_jobs, version, bridge_port, tools);
}

CommandOutcome get_state(AppContext& ctx, const Args&) {
  auto& st = *ctx.state;
  const bool ready = tools::tools_ready(*st.tools);
  const settings::Settings settings = queue::settings_snapshot(*st.downloads);
  if (!st.state_records) st.state_records = std::make_shared<StateRecords>();
  // The room left at the end lets the shell wrap the answer in place.
  const auto append_jobs = [&](std::string& out) { st.state_records->append_jobs(st.downloads, out, kTailRoom); };
  return write_state(ready, settings, append_jobs, kVersion, st.bridge_port,
                     programs::load_tool_versions(st.tools->tools_dir));
}

CommandOutcome save_settings(AppContext& ctx, const Args& args) {
  auto stored = queue::apply_settings(*ctx.state->downloads, args.settings("settings"));
  if (!stored) return std::unexpected(stored.error());
  return json::write_record(*stored);
}

}  // namespace kivo::app
