#include "queue/run_outcome.h"

#include <algorithm>

#include "queue/events.h"
#include "queue/finishing.h"
#include "queue/job_commands.h"
#include "queue/pump.h"
#include "workers/runner.h"

namespace kivo::queue {
namespace {

bool retry_on_one_connection(const RunEnd& end) {
  if (!end.multi_connection) return false;
  if (!end.error) return true;
  const std::string& e = *end.error;
  return e.find("aria2c") != std::string::npos || e.find("403") != std::string::npos ||
         e.find("Forbidden") != std::string::npos;
}

std::string failure_message(const RunEnd& end) {
  if (end.error) return *end.error;
  if (end.success) return "The download finished but no file was produced.";
  if (end.last_line) return *end.last_line;
  return "Download failed.";
}

}  // namespace

void register_child(DownloadManager& m, std::string_view id, std::uint32_t pid, const StopFlag& stop) {
  {
    std::lock_guard lock(m.queue_mutex);
    auto it = m.queue.running.find(std::string(id));
    if (it != m.queue.running.end() && it->second.stop == stop) it->second.pid = pid;
  }
  // A stop stored before the pid was known found nothing to kill; this side kills instead.
  if (stop->load() != StopReason::none) workers::kill_tree(pid);
}

void clear_temp_dir(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "cookies.txt") continue;
    if (it->is_directory(ec)) continue;
    std::filesystem::remove(it->path(), ec);
  }
}

Settled settle_run(DownloadManager& m, std::string_view id, const StopFlag* own, StopsHonoured honoured,
                   const std::function<void(Job&)>& otherwise) {
  Settled s;
  std::lock_guard lock(m.queue_mutex);
  auto& running = m.queue.running;
  if (auto it = running.find(std::string(id)); it != running.end() && (!own || it->second.stop == *own)) {
    s.reason = it->second.stop->load();
    running.erase(it);
  } else if (own) {
    s.reason = (*own)->load();
  }
  if (honoured == StopsHonoured::remove_only && s.reason != StopReason::remove) s.reason = StopReason::none;

  auto& jobs = m.queue.jobs;
  auto found = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.id == id; });
  if (found == jobs.end()) return s;
  Job& j = *found;
  switch (s.reason) {
    case StopReason::pause:
      if (j.status != JobStatus::queued) j.status = JobStatus::paused;
      j.stage.clear();
      j.speed = 0;
      j.eta = -1;
      break;
    case StopReason::cancel:
      j.status = JobStatus::canceled;
      j.stage.clear();
      j.speed = 0;
      j.progress = 0;
      j.downloaded = 0;
      j.eta = -1;
      j.cookieFile.clear();  // its folder goes with the temporary data
      break;
    case StopReason::remove:
      s.job = std::move(j);
      jobs.erase(found);
      return s;
    case StopReason::none:
      otherwise(j);
      break;
  }
  s.job = j;
  return s;
}

void announce_stop(DownloadManager& m, std::string_view id, const Settled& settled, const Job* worker_job) {
  switch (settled.reason) {
    case StopReason::none:
      return;
    case StopReason::pause:
      if (settled.job) emit_job(m, *settled.job);
      return;
    case StopReason::cancel:
      if (!settled.job) return;
      delete_job_temp(*settled.job);
      emit_job(m, *settled.job);
      return;
    case StopReason::remove:
      if (settled.job)
        delete_job_temp(*settled.job);
      else if (worker_job)
        delete_job_temp(*worker_job);
      emit_job_removed(m, id);
      return;
  }
}

void complete_run(DownloadManager& m, const Job& job, const StopFlag& stop, RunEnd end) {
  const StopReason asked = stop->load();
  if (asked != StopReason::none) {
    announce_stop(m, job.id, settle_run(m, job.id, &stop, StopsHonoured::all, [](Job&) {}), &job);
  } else if (end.success && end.result) {
    {
      // The child is gone: a stop during the save has nothing to kill but still reaches the flag.
      std::lock_guard lock(m.queue_mutex);
      if (auto it = m.queue.running.find(job.id); it != m.queue.running.end() && it->second.stop == stop)
        it->second.pid = 0;
    }
    finish_job(m, job, *end.result);
  } else if (retry_on_one_connection(end)) {
    clear_temp_dir(workers::job_temp_dir(job.dir, job.id));
    retry_single_connection(m, job.id);
  } else {
    fail_job(m, job.id, failure_message(end));
  }
  save_jobs(m);
  pump_queue(m);
}

}  // namespace kivo::queue
