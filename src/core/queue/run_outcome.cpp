#include "queue/run_outcome.h"

#include "queue/events.h"
#include "queue/finishing.h"
#include "queue/job_commands.h"
#include "queue/pump.h"
#include "workers/runner.h"

namespace kivo::queue {

void register_child(DownloadManager& m, std::string_view id, std::uint32_t pid, const StopFlag& stop) {
  {
    std::lock_guard lock(m.queue_mutex);
    if (auto it = m.queue.running.find(std::string(id)); it != m.queue.running.end()) it->second.pid = pid;
  }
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

void complete_run(DownloadManager& m, const Job& job, const StopFlag& stop, RunEnd end) {
  const StopReason reason = stop->load();
  {
    std::lock_guard lock(m.queue_mutex);
    m.queue.running.erase(job.id);
  }
  switch (reason) {
    case StopReason::pause:
    case StopReason::cancel: {
      auto copy = update_job(m, job.id, [&](Job& j) {
        j.status = reason == StopReason::pause ? JobStatus::paused : JobStatus::canceled;
        j.stage.clear();
        j.speed = 0;
        j.eta = -1;
        if (reason == StopReason::cancel) {
          j.progress = 0;
          j.downloaded = 0;
        }
      });
      if (copy) {
        if (reason == StopReason::cancel) delete_job_temp(*copy);
        emit_job(m, *copy);
      }
      break;
    }
    case StopReason::remove: {
      auto removed = take_job(m, job.id);
      delete_job_temp(removed ? *removed : job);
      emit_job_removed(m, job.id);
      break;
    }
    case StopReason::none:
      if (end.success && end.result) {
        finish_job(m, job, *end.result);
      } else if (end.multi_connection &&
                 (!end.error || end.error->find("aria2c") != std::string::npos ||
                  end.error->find("403") != std::string::npos || end.error->find("Forbidden") != std::string::npos)) {
        clear_temp_dir(workers::job_temp_dir(job.dir, job.id));
        retry_single_connection(m, job.id);
      } else {
        std::string message = end.error                ? *end.error
                              : end.success            ? "The download finished but no file was produced."
                              : end.last_line          ? *end.last_line
                                                       : "Download failed.";
        fail_job(m, job.id, message);
      }
      break;
  }
  save_jobs(m);
  pump_queue(m);
}

}  // namespace kivo::queue
