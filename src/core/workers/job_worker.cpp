#include "workers/job_worker.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>

#include "convert/conversion_run.h"
#include "programs/engine_command.h"
#include "programs/runner.h"
#include "queue/job_temp.h"
#include "queue/name_room.h"
#include "text/sections.h"
#include "text/unicode.h"
#include "workers/analysis.h"
#include "workers/cookie_files.h"
#include "workers/direct_name.h"
#include "workers/engine_args.h"
#include "workers/output_tracker.h"
#include "workers/torrent.h"
#include "workers/youtube_hosts.h"

namespace kivo::workers {
namespace os = platform::os;

namespace {

using queue::Job;
using queue::RunHost;

constexpr std::chrono::seconds kPrereadLimit{150};

// A started program's command and what the output tracker needs to know about it.
struct Launch {
  os::Command command;
  RunSetup setup;
};

// Reads a YouTube link once before the download and keeps the engine's answer as the job's
// analysis file, so the download need not read it again. Any failure leaves the job as it was.
void preread(RunHost& host, Job& job, const settings::Settings& settings, const programs::Folders& folders) {
  host.show_stage("Reading the video…");
  // The probe runs as the job's child, so pause, cancel, remove and quitting kill it too.
  const auto probe =
      programs::run_with_timeout(probe_engine_command(folders, settings, job.url, false, job.cookieFile, 0),
                                 kPrereadLimit, [&](std::uint32_t pid) { host.register_child(pid); });
  if (host.stop_requested() || !is_usable_probe(probe)) return;
  const auto path = write_analysis_file(folders.data, host.new_id() + ".json", text::trim(probe->stdout_text));
  if (!path) return;
  job.infoFile = path->string();
  host.merge_progress([&](Job& j) { j.infoFile = job.infoFile; }, false, false);
}

std::optional<Launch> prepare_engine(RunHost& host, Job& job, const settings::Settings& settings,
                                     const programs::Folders& folders) {
  if (host.stop_requested()) return std::nullopt;
  if (is_youtube_host(job.url) && !is_info_fresh(job.infoFile)) {
    preread(host, job, settings, folders);
    if (host.stop_requested()) return std::nullopt;
  }
  const auto context = engine_args_context(folders, job, settings);
  if (!context.turbo) clear_aria2_leftovers(context.temp_dir);
  Launch launch;
  launch.command = programs::engine_command(folders, engine_download_args(job, settings, context));
  if (context.turbo) {
    // aria2c writes to the engine's output, which it holds back until it ends when that is a pipe.
    launch.command.stdout_to = os::Output::terminal;
    // The engine's aria2c keeps its part for a resume only when it is asked to end.
    launch.command.stop_politely = true;
  }
  launch.setup.branch = Branch::engine;
  launch.setup.multi_connection = context.turbo;
  launch.setup.temp_dir = context.temp_dir;
  return launch;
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

// Keeps the part of an earlier run when this one can go on from it, else drops it; a file that
// starts from its first byte again shows so at once. A part that is the whole file already is
// said to be whole: the caller only saves it.
PartStart ready_hosted_part(RunHost& host, Job& job, const HostedPlan& plan) {
  const PartStart start = ready_part(plan.expected_output, plan.connections, plan.remote);
  if (start == PartStart::kept || start == PartStart::whole) return start;
  if (job.progress <= 0 && job.downloaded == 0) return start;
  job.progress = 0;
  job.downloaded = 0;
  host.merge_progress(
      [](Job& j) {
        j.progress = 0;
        j.downloaded = 0;
      },
      true, false);
  return start;
}

// Nothing when the job has already ended (failed, or stopped while resolving).
std::optional<Launch> prepare_hosted_file(RunHost& host, Job& job, const settings::Settings& settings,
                                          const programs::Folders& folders, const std::filesystem::path& temp_dir,
                                          std::size_t name_room) {
  host.show_stage("Finding the file…");
  if (host.stop_requested()) {
    host.complete(job, queue::RunEnd{});
    return std::nullopt;
  }
  const std::string cookies = job.cookieFile.empty() ? std::string() : read_cookie_text(job.cookieFile);
  const auto resolution = resolve_hosted_file(job.url, job.referer, cookies);
  if (host.stop_requested()) {
    host.complete(job, queue::RunEnd{});
    return std::nullopt;
  }
  auto plan = plan_hosted_file(resolution, job, settings, temp_dir, name_room);
  if (!plan) {
    host.fail(plan.error());
    return std::nullopt;
  }
  if (ready_hosted_part(host, job, *plan) == PartStart::whole) {
    // An earlier run fetched it all (its save then failed, or never came): it only goes into place.
    queue::RunEnd end;
    end.success = true;
    end.result = plan->expected_output;
    host.complete(job, std::move(end));
    return std::nullopt;
  }
  Launch launch;
  launch.command = aria2c_command(folders, std::move(plan->args));
  launch.setup.branch = Branch::hosted_file;
  launch.setup.multi_connection = plan->connections >= 2;
  launch.setup.temp_dir = temp_dir;
  launch.setup.expected_output = plan->expected_output;
  launch.setup.expected_size = plan->remote.size;
  return launch;
}

Launch prepare_torrent(RunHost& host, const Job& job, const settings::Settings& settings,
                       const programs::Folders& folders, const std::filesystem::path& temp_dir) {
  host.show_stage("Finding peers…");
  // aria2c will not start on a control file it cannot read; without it, the check of the pieces'
  // hashes keeps what the data holds.
  drop_unreadable_control_files(temp_dir);
  Launch launch;
  launch.command = aria2c_command(folders, torrent_args(temp_dir, job.url, settings.speedLimitKb));
  launch.setup.branch = Branch::torrent;
  launch.setup.temp_dir = temp_dir;
  return launch;
}

// Whether the job's folders leave its names room enough (see queue::job_name_room): a direct
// file's or a torrent's name of kShortestPartName bytes beside its part's, kShortestTitle bytes of
// the title in the engine's.
bool leaves_room(const Job& job, std::size_t name_room) {
  switch (queue::kind_of(job.kind)) {
    case queue::JobKind::video:
    case queue::JobKind::audio:
      return engine_title_bytes(name_room, text::parse_section(job.section).has_value()) >= kShortestTitle;
    default:
      return part_name_bytes(name_room) >= kShortestPartName;
  }
}

// The job's temporary folder, made through the queue so it cannot race with another job's cleanup
// of .kivo-temp; a folder that cannot be made is not an error here (the program's start then
// reports it).
std::filesystem::path make_temp_dir(const Job& job) {
  const auto temp_dir = queue::create_job_temp(job.dir, job.id).value_or(queue::job_temp_dir(job.dir, job.id));
  queue::hide_folder(temp_dir.parent_path());
  return temp_dir;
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

void run_job(RunHost& host, Job job, const settings::Settings& settings, const programs::Folders& folders) {
  if (queue::kind_of(job.kind) == queue::JobKind::convert) {
    convert::run_conversion(host, std::move(job), folders);
    return;
  }
  // A folder whose path leaves no room for a name is refused before anything is made in it; the
  // programs would fail with the whole path in their words.
  const std::size_t name_room = queue::job_name_room(job);
  if (!leaves_room(job, name_room)) {
    host.fail(queue::kFolderPathTooLong);
    return;
  }
  std::optional<Launch> launch;
  switch (queue::kind_of(job.kind)) {
    case queue::JobKind::convert:
      return;  // handed over above
    case queue::JobKind::file:
      launch = prepare_hosted_file(host, job, settings, folders, make_temp_dir(job), name_room);
      if (!launch) return;  // the run has already ended
      break;
    case queue::JobKind::torrent:
      launch = prepare_torrent(host, job, settings, folders, make_temp_dir(job));
      break;
    case queue::JobKind::video:
    case queue::JobKind::audio:
      make_temp_dir(job);  // the engine writes into it (engine_args_context)
      launch = prepare_engine(host, job, settings, folders);
      break;
  }
  if (!launch || host.stop_requested()) {
    host.complete(job, queue::RunEnd{});
    return;
  }
  auto child = os::spawn(launch->command);
  if (!child) {
    host.fail(std::string(programs::kStartFailed) + child.error());
    return;
  }
  follow_run(host, job, std::move(*child), launch->setup);
}

void job_thread(std::shared_ptr<RunHost> host, Job job, settings::Settings settings, programs::Folders folders) {
  try {
    run_job(*host, std::move(job), settings, folders);
  } catch (const std::exception&) {
    // Nothing may escape a detached thread; the job must not stay running forever.
    host->fail("Download failed.");
  }
}

}  // namespace kivo::workers
