#include "workers/job_worker.h"

#include <algorithm>
#include <chrono>
#include <expected>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>

#include "convert/conversion_run.h"
#include "fs/disk_faults.h"
#include "programs/engine_command.h"
#include "programs/runner.h"
#include "queue/job_temp.h"
#include "queue/name_room.h"
#include "text/sections.h"
#include "text/unicode.h"
#include "workers/analysis.h"
#include "workers/direct_name.h"
#include "workers/engine_args.h"
#include "workers/hosted_run.h"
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
                                     const programs::Folders& folders, bool continue_parts) {
  if (host.stop_requested()) return std::nullopt;
  if (is_youtube_host(job.url) && !is_info_fresh(job.infoFile)) {
    preread(host, job, settings, folders);
    if (host.stop_requested()) return std::nullopt;
  }
  const auto context = engine_args_context(folders, job, settings);
  if (!context.turbo) clear_aria2_leftovers(context.temp_dir);
  // The engine would go on from its parts: where that garbles the file, it starts over.
  if (!continue_parts && clear_engine_parts(context.temp_dir)) show_part_dropped(host, job);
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

Launch prepare_torrent(RunHost& host, Job& job, const settings::Settings& settings,
                       const programs::Folders& folders, const std::filesystem::path& temp_dir,
                       bool continue_parts) {
  host.show_stage("Finding peers…");
  // aria2c would go on from the data it fetched: where that garbles the files, it starts over.
  if (!continue_parts && drop_unfinished_torrent(temp_dir)) show_part_dropped(host, job);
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
// of .kivo-temp; else why it could not be made, as the job's error (the first step's reason: a full
// disk, a refusal).
std::expected<std::filesystem::path, std::string> make_temp_dir(const Job& job) {
  auto temp_dir = queue::create_job_temp(job.dir, job.id);
  if (temp_dir) queue::hide_folder(temp_dir->parent_path());
  return temp_dir;
}

// Where the job's folder cannot take the bytes of several connections written out of order, it
// is fetched on one from the start (this run only: the job keeps its setting).
void fit_connections_to_disk(Job& job, const fs::DiskFaults& faults) {
  if (!job.noTurbo && faults.writes_out_of_order) job.noTurbo = true;
}

}  // namespace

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
  const auto temp_dir = make_temp_dir(job);
  if (!temp_dir) {
    host.fail(temp_dir.error());
    return;
  }
  const fs::DiskFaults faults = fs::disk_faults(*temp_dir);
  fit_connections_to_disk(job, faults);
  // Such a disk also garbles a file written on from where an earlier run ended: no download goes
  // on from its part there.
  const bool continue_parts = !faults.writes_out_of_order;
  std::optional<Launch> launch;
  switch (queue::kind_of(job.kind)) {
    case queue::JobKind::convert:
      return;  // handed over above
    case queue::JobKind::file:
      run_hosted_file(host, std::move(job), settings, folders, *temp_dir, name_room, continue_parts);
      return;
    case queue::JobKind::torrent:
      launch = prepare_torrent(host, job, settings, folders, *temp_dir, continue_parts);
      break;
    case queue::JobKind::video:
    case queue::JobKind::audio:
      launch = prepare_engine(host, job, settings, folders, continue_parts);  // the engine writes into the folder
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
