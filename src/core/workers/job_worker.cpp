#include "workers/job_worker.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>

#include "queue/events.h"
#include "queue/finishing.h"
#include "queue/job_temp.h"
#include "queue/pump.h"
#include "queue/run_outcome.h"
#include "text/unicode.h"
#include "tools/tools_state.h"
#include "workers/analysis.h"
#include "workers/cookie_files.h"
#include "workers/engine_args.h"
#include "workers/output_tracker.h"
#include "workers/predicates.h"
#include "workers/runner.h"
#include "workers/torrent.h"

namespace kivo::workers {
namespace os = platform::os;

namespace {

using queue::DownloadManager;
using queue::Job;
using queue::StopFlag;

constexpr std::string_view kStartFailed = "Could not start the download engine: ";
constexpr std::chrono::seconds kPrereadLimit{150};

// A started program's command and what the output tracker needs to know about it.
struct Launch {
  os::Command command;
  RunSetup setup;
};

bool stopped(const StopFlag& stop) { return stop->load() != queue::StopReason::none; }

void fail_and_move_on(DownloadManager& m, const Job& job, std::string_view message) {
  queue::fail_job(m, job.id, message);
  queue::save_jobs(m);
  queue::pump_queue(m);
}

// A stop that came before the download program started: applied as if a child had ended.
void end_stopped(DownloadManager& m, const Job& job, const StopFlag& stop) {
  queue::complete_run(m, job, stop, queue::RunEnd{});
}


// Reads a YouTube link once before the download and keeps the engine's answer as the job's
// analysis file, so the download need not read it again. Any failure leaves the job as it was.
void preread(DownloadManager& m, Job& job, const app::Settings& settings, const StopFlag& stop) {
  queue::show_stage(m, job.id, "Reading the video…");
  // The probe runs as the job's child, so pause, cancel, remove and quitting kill it too.
  const auto probe = run_with_timeout(probe_engine_command(m, settings, job.url, false, job.cookieFile, 0), kPrereadLimit,
                                      [&](std::uint32_t pid) { queue::register_child(m, job.id, pid, stop); });
  if (stopped(stop) || !is_usable_probe(probe)) return;
  std::error_code ec;
  const auto info_dir = m.data_dir / "info";
  std::filesystem::create_directories(info_dir, ec);
  if (ec) return;
  const auto path = info_dir / (queue::new_job_id(m) + ".json");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text::trim(probe->stdout_text);
    out.close();
    if (!out) return;
  }
  job.infoFile = path.string();
  queue::set_info_file(m, job.id, job.infoFile);
}

std::optional<Launch> prepare_engine(DownloadManager& m, Job& job, const app::Settings& settings,
                                     const StopFlag& stop) {
  if (stopped(stop)) return std::nullopt;
  if (is_youtube_host(job.url) && !is_info_fresh(job.infoFile)) {
    preread(m, job, settings, stop);
    if (stopped(stop)) return std::nullopt;
  }
  const auto context = engine_args_context(m, job, settings);
  if (!context.turbo) clear_aria2_leftovers(context.temp_dir);
  Launch launch;
  launch.command = ytdlp_command(m.tools_dir, tools::engine_exe_path(m.tools_dir),
                                 engine_download_args(job, settings, context));
  launch.setup.branch = Branch::engine;
  launch.setup.multi_connection = context.turbo;
  launch.setup.temp_dir = context.temp_dir;
  return launch;
}

os::Command aria2c_command(const DownloadManager& m, std::vector<std::string> args) {
  os::Command command = hidden_command(tool_path(m.tools_dir, "aria2c"));
  command.args = std::move(args);
  command.stdout_to = os::Output::pipe;
  command.stderr_to = os::Output::pipe;
  return command;
}

// Nothing when the job has already ended (failed, or stopped while resolving).
std::optional<Launch> prepare_hosted_file(DownloadManager& m, const Job& job, const app::Settings& settings,
                                          const StopFlag& stop, const std::filesystem::path& temp_dir) {
  queue::show_stage(m, job.id, "Finding the file…");
  if (stopped(stop)) {
    end_stopped(m, job, stop);
    return std::nullopt;
  }
  const std::string cookies = job.cookieFile.empty() ? std::string() : read_cookie_text(job.cookieFile);
  const auto resolution = resolve_hosted_file(job.url, job.referer, cookies);
  if (stopped(stop)) {
    end_stopped(m, job, stop);
    return std::nullopt;
  }
  auto plan = plan_hosted_file(resolution, job, settings, temp_dir);
  if (!plan) {
    fail_and_move_on(m, job, plan.error());
    return std::nullopt;
  }
  Launch launch;
  launch.command = aria2c_command(m, std::move(plan->args));
  launch.setup.branch = Branch::hosted_file;
  launch.setup.multi_connection = plan->connections >= 2;
  launch.setup.temp_dir = temp_dir;
  launch.setup.expected_output = plan->expected_output;
  launch.setup.expected_size = plan->expected_size;
  return launch;
}

Launch prepare_torrent(DownloadManager& m, const Job& job, const app::Settings& settings,
                       const std::filesystem::path& temp_dir) {
  queue::show_stage(m, job.id, "Finding peers…");
  Launch launch;
  launch.command = aria2c_command(m, torrent_args(temp_dir, job.url, settings.speedLimitKb));
  launch.setup.branch = Branch::torrent;
  launch.setup.temp_dir = temp_dir;
  return launch;
}

}  // namespace

std::expected<HostedPlan, std::string> plan_hosted_file(const Resolution& resolution, const Job& job,
                                                        const app::Settings& settings,
                                                        const std::filesystem::path& temp_dir) {
  if (!resolution) return std::unexpected(resolution.error());
  if (!*resolution) return std::unexpected(std::string("This link opens a web page, not a file."));
  const ResolvedFile& file = **resolution;
  const std::string name = sanitize_file_name(text::is_blank(job.fileName) ? file.name : job.fileName, 180);
  HostedPlan plan;
  plan.connections = settings.turbo && !job.noTurbo && file.resumable
                         ? std::clamp<unsigned>(settings.connections, 2, 16)
                         : 1;
  plan.expected_output = temp_dir / name;
  plan.expected_size = file.size;
  plan.args = aria2c_args(file, temp_dir, name, plan.connections, settings.speedLimitKb, job.cookieFile);
  return plan;
}

void run_job(DownloadManager& m, Job job, const StopFlag& stop) {
  if (job.kind == "convert") {
    fail_and_move_on(m, job, "Converting is not available yet.");
    return;
  }
  const app::Settings settings = queue::settings_snapshot(m);
  // Made through the queue so it cannot race with another job's cleanup of .kivo-temp; a folder
  // that cannot be made is not an error here (the program's start then reports it).
  const auto temp_dir = queue::create_job_temp(job.dir, job.id).value_or(job_temp_dir(job.dir, job.id));
  hide_folder(temp_dir.parent_path());

  std::optional<Launch> launch;
  if (job.kind == "file") {
    launch = prepare_hosted_file(m, job, settings, stop, temp_dir);
    if (!launch) return;
  } else if (job.kind == "torrent") {
    launch = prepare_torrent(m, job, settings, temp_dir);
  } else {
    launch = prepare_engine(m, job, settings, stop);
  }
  if (!launch || stopped(stop)) {
    end_stopped(m, job, stop);
    return;
  }
  auto child = os::spawn(launch->command);
  if (!child) {
    fail_and_move_on(m, job, std::string(kStartFailed) + child.error());
    return;
  }
  follow_run(m, job, stop, std::move(*child), launch->setup);
}

void job_thread(std::shared_ptr<DownloadManager> m, Job job, StopFlag stop) {
  const std::string id = job.id;
  try {
    run_job(*m, std::move(job), stop);
  } catch (const std::exception&) {
    // Nothing may escape a detached thread; the job must not stay running forever.
    fail_and_move_on(*m, Job{.id = id}, "Download failed.");
  }
}

}  // namespace kivo::workers
