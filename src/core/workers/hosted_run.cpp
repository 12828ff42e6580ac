#include "workers/hosted_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "programs/runner.h"
#include "text/unicode.h"
#include "workers/cookie_files.h"
#include "workers/direct_name.h"
#include "workers/output_tracker.h"
#include "workers/remote_probe.h"

namespace kivo::workers {
namespace os = platform::os;

namespace {

using queue::Job;
using queue::RunHost;

constexpr std::string_view kChangedAgain =
    "The file changed on the server again while it was downloading. Try again to fetch it as it is now.";

// Shows the bar back at 0: the file is fetched from its first byte again.
void show_started_over(RunHost& host, Job& job) {
  job.progress = 0;
  job.downloaded = 0;
  host.merge_progress(
      [](Job& j) {
        j.progress = 0;
        j.downloaded = 0;
      },
      true, false);
}

// Keeps the part of an earlier run when this one can go on from it, else drops it; a file that
// starts from its first byte again shows so at once. A part that is the whole file already is
// said to be whole: the caller only saves it.
std::expected<PartStart, std::string> ready_hosted_part(RunHost& host, Job& job, const HostedPlan& plan) {
  const auto start = ready_part(plan.expected_output, plan.connections, plan.remote);
  if (!start)
    return std::unexpected(
        fmt::format("Could not write to {}: {}", plan.expected_output.parent_path().string(), start.error()));
  if (*start == PartStart::kept || *start == PartStart::whole) return start;
  if (job.progress > 0 || job.downloaded != 0) show_started_over(host, job);
  return start;
}

// Ends the run with `part` as its result, for the host to save.
void complete_with(RunHost& host, const Job& job, const std::filesystem::path& part) {
  queue::RunEnd end;
  end.success = true;
  end.result = part;
  host.complete(job, std::move(end));
}

// Once aria2c has ended: the server's file is now another than the one the run fetched. Only an
// answer that describes a file tells; a probe that fails or is refused (a link that has expired,
// a server gone) tells nothing, and the run's own outcome stands.
bool changed_on_server(const ResolvedFile& file, const std::string& cookies, const RemoteFile& fetched) {
  auto client = hosted_file_client();
  const auto now = probe_remote_file(client, file.url, file.referer, cookies);
  if (!now || !*now) return false;
  return another_file(fetched, {.size = (*now)->size, .validator = (*now)->validator, .resumable = (*now)->resumable});
}

}  // namespace

std::expected<HostedPlan, std::string> plan_hosted_file(const Resolution& resolution, const Job& job,
                                                        const settings::Settings& settings,
                                                        const std::filesystem::path& temp_dir, std::size_t name_room) {
  if (!resolution) return std::unexpected(resolution.error());
  if (!*resolution) return std::unexpected(std::string("This link opens a web page, not a file."));
  const ResolvedFile& file = **resolution;
  const std::string name = direct_file_name(text::is_blank(job.fileName) ? file.name : job.fileName, name_room);
  HostedPlan plan;
  plan.connections = settings.turbo && !job.noTurbo && file.resumable
                         ? std::clamp<unsigned>(settings.connections, 2, 16)
                         : 1;
  plan.expected_output = temp_dir / name;
  plan.remote = {.size = file.size, .validator = file.validator, .resumable = file.resumable};
  plan.args = aria2c_args(file, temp_dir, name, plan.connections, settings.speedLimitKb, job.cookieFile);
  return plan;
}

os::Command aria2c_command(const programs::Folders& folders, std::vector<std::string> args) {
  os::Command command = programs::hidden_command(programs::tool_path(folders.tools, "aria2c"));
  command.args = std::move(args);
  // In a pipe aria2c holds its readout back until it ends; on a terminal it writes every second.
  command.stdout_to = os::Output::terminal;
  command.stderr_to = os::Output::pipe;
  // Asked to end, aria2c records what it has, so that --continue goes on from there.
  command.stop_politely = true;
  return command;
}

void run_hosted_file(RunHost& host, Job job, const settings::Settings& settings, const programs::Folders& folders,
                     const std::filesystem::path& temp_dir, std::size_t name_room) {
  // An earlier run fetched it all (its save then failed, or never came): it only goes into place.
  if (const auto whole = recorded_whole_part(temp_dir)) {
    complete_with(host, job, *whole);
    return;
  }
  const std::string cookies = job.cookieFile.empty() ? std::string() : read_cookie_text(job.cookieFile);
  for (bool started_over = false;; started_over = true) {
    host.show_stage("Finding the file…");
    if (host.stop_requested()) {
      host.complete(job, queue::RunEnd{});
      return;
    }
    const auto resolution = resolve_hosted_file(job.url, job.referer, cookies);
    if (host.stop_requested()) {
      host.complete(job, queue::RunEnd{});
      return;
    }
    auto plan = plan_hosted_file(resolution, job, settings, temp_dir, name_room);
    if (!plan) {
      host.fail(plan.error());
      return;
    }
    const auto start = ready_hosted_part(host, job, *plan);
    if (!start) {
      host.fail(start.error());
      return;
    }
    if (*start == PartStart::whole) {
      complete_with(host, job, plan->expected_output);
      return;
    }
    if (host.stop_requested()) {
      host.complete(job, queue::RunEnd{});
      return;
    }
    auto child = os::spawn(aria2c_command(folders, std::move(plan->args)));
    if (!child) {
      host.fail(std::string(programs::kStartFailed) + child.error());
      return;
    }
    RunSetup setup;
    setup.branch = Branch::hosted_file;
    setup.multi_connection = plan->connections >= 2;
    setup.temp_dir = temp_dir;
    setup.expected_output = plan->expected_output;
    setup.expected_size = plan->remote.size;
    queue::RunEnd end = follow_child(host, job, std::move(*child), setup);

    const std::filesystem::path& part = plan->expected_output;
    // A stop leaves the part for the next run, whose own probe judges it.
    if (!host.stop_requested() && changed_on_server(**resolution, cookies, plan->remote)) {
      // What aria2c fetched may hold bytes of both files: none of it is kept.
      drop_part(part);
      if (started_over) {
        host.fail(kChangedAgain);
        return;
      }
      show_started_over(host, job);
      continue;
    }
    // Whatever comes next (a save that fails, a pause, a new start of the program), the next run
    // learns from this record how far the part can be trusted.
    record_part_end(part, end.success);
    host.complete(job, std::move(end));
    return;
  }
}

}  // namespace kivo::workers
