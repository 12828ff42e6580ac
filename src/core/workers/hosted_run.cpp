#include "workers/hosted_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "programs/runner.h"
#include "text/unicode.h"
#include "workers/cookie_files.h"
#include "workers/direct_name.h"
#include "workers/file_looks.h"
#include "workers/output_tracker.h"
#include "workers/progress_state.h"
#include "workers/remote_probe.h"

namespace kivo::workers {
namespace os = platform::os;

namespace {

using queue::Job;
using queue::RunHost;

// How long a second look waits after the first: more than a second, so that a validator holding
// the time in seconds is seen to move.
constexpr std::chrono::milliseconds kConfirmAfter{1200};
constexpr std::chrono::milliseconds kStopCheck{50};

constexpr std::string_view kChangedAgain =
    "The file changed on the server again while it was downloading. Try again to fetch it as it is now.";

// Keeps the part of an earlier run when this one can go on from it (and the disk takes a file
// written on from its end: `continuable`), else drops it; a file that starts from its first byte
// again shows so at once. A part that is the whole file already is said to be whole: the caller
// only saves it.
std::expected<PartStart, std::string> ready_hosted_part(RunHost& host, Job& job, const HostedPlan& plan,
                                                        bool continuable) {
  const auto start = ready_part(plan.expected_output, plan.connections, plan.remote, continuable);
  if (!start)
    return std::unexpected(
        fmt::format("Could not write to {}: {}", plan.expected_output.parent_path().string(), start.error()));
  if (*start == PartStart::kept || *start == PartStart::whole) return start;
  show_part_dropped(host, job);
  return start;
}

// Ends the run with `part` as its result, for the host to save.
void complete_with(RunHost& host, const Job& job, const std::filesystem::path& part) {
  queue::RunEnd end;
  end.success = true;
  end.result = part;
  host.complete(job, std::move(end));
}

// A look at the server's file on a connection of its own: behind one address another machine
// may answer it.
Resolution look_at(const ResolvedFile& file, const std::string& cookies) {
  auto client = hosted_file_client();
  return probe_remote_file(client, file.url, file.referer, cookies);
}

// The link resolved to the server's file, its validators kept only where a second look repeats
// them. A file that cannot be checked later is not looked at again (a server without ranges
// answers each look with its whole file).
Resolution describe_file(const Job& job, const std::string& cookies) {
  auto resolution = resolve_hosted_file(job.url, job.referer, cookies);
  if (resolution && *resolution && checkable(**resolution))
    keep_repeated_validators(**resolution, look_at(**resolution, cookies));
  return resolution;
}

// Waits `span` unless a stop comes first; false when one came.
bool wait_unless_stopped(const RunHost& host, std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (!host.stop_requested()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kStopCheck));
  }
  return false;
}

// Whether the server's file is now another than `file`, the one the run fetched. The look tells
// of another file only when a second one, over a second later, finds that same file again: a
// validator that holds the time, or comes from one of several machines, then shows it names the
// answer, and is forgotten (`file` is then known by its size alone). A look that tells nothing,
// and a stop meanwhile, leave the run's own outcome standing.
Look look_after(const RunHost& host, ResolvedFile& file, const std::string& cookies) {
  if (!checkable(file)) return Look::untold;
  const auto first = look_at(file, cookies);
  const Look seen = judge_look(file, first);
  if (seen != Look::another) return seen;
  if (!wait_unless_stopped(host, kConfirmAfter)) return Look::untold;
  const auto second = look_at(file, cookies);
  const Look again = judge_look(file, second);
  if (again == Look::another && alike(file, **first, **second)) return Look::another;
  if (again != Look::untold) forget_validators(file);
  return Look::untold;
}

// aria2c ended because the server refused the condition it sent.
bool refused_condition(const queue::RunEnd& end) {
  return !end.success && end.error == aria2c_refusal(412);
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
  plan.remote = remote_of(file);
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
                     const std::filesystem::path& temp_dir, std::size_t name_room, bool continue_parts) {
  // An earlier run fetched it all (its save then failed, or never came): it only goes into place.
  if (const auto whole = recorded_whole_part(temp_dir)) {
    complete_with(host, job, *whole);
    return;
  }
  const std::string cookies = job.cookieFile.empty() ? std::string() : read_cookie_text(job.cookieFile);
  std::optional<ResolvedFile> file;  // the server's file as the run knows it; none: to be looked up
  bool started_over = false;         // the file changed once in this run already
  bool conditional = true;           // aria2c asks for the file under its condition
  bool refused_unseen = false;       // a refused condition had the file fetched anew already
  for (;;) {
    host.show_stage("Finding the file…");
    if (host.stop_requested()) {
      host.complete(job, queue::RunEnd{});
      return;
    }
    Resolution resolution = file ? Resolution(file) : describe_file(job, cookies);
    if (host.stop_requested()) {
      host.complete(job, queue::RunEnd{});
      return;
    }
    if (resolution && *resolution && !conditional) (*resolution)->condition.clear();
    auto plan = plan_hosted_file(resolution, job, settings, temp_dir, name_room);
    if (!plan) {
      host.fail(plan.error());
      return;
    }
    file = **resolution;
    const auto start = ready_hosted_part(host, job, *plan, continue_parts);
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
    const bool under_condition = !file->condition.empty();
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
    // A stop leaves the part for the next run, whose own looks judge it.
    const Look seen = host.stop_requested() ? Look::untold : look_after(host, *file, cookies);
    if (seen == Look::another) {
      // What aria2c fetched may hold bytes of both files: none of it is kept.
      drop_part(part);
      if (started_over) {
        host.fail(kChangedAgain);
        return;
      }
      show_started_over(host, job);
      started_over = true;
      file.reset();
      continue;
    }
    // Whatever comes next (a save that fails, a pause, a new start of the program), the next run
    // learns from this record how far the part can be trusted.
    record_part_end(part, end.success);
    if (file->validator != plan->remote.validator) forget_part_validator(part);
    if (under_condition && refused_condition(end) && !host.stop_requested()) {
      if (seen == Look::same) {
        // The server refused the condition, yet holds the file as it was: the run goes on from
        // its part without one.
        conditional = false;
        continue;
      }
      // A look that tells nothing (it was sent on to another mirror, or answered with an error)
      // cannot vouch for the part: the server's file may be another by now, and the rest of it
      // would be of that one. The file is fetched again from its first byte, as the server holds
      // it then. A server that refuses again the condition of a file it has just described
      // cannot honour one: that fetch asks for none.
      drop_part(part);
      show_started_over(host, job);
      if (refused_unseen) conditional = false;
      refused_unseen = true;
      file.reset();
      continue;
    }
    host.complete(job, std::move(end));
    return;
  }
}

}  // namespace kivo::workers
