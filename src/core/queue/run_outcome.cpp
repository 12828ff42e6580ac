#include "queue/run_outcome.h"

#include <algorithm>

#include "programs/runner.h"
#include "queue/events.h"
#include "queue/finishing.h"
#include "queue/pump.h"
#include "queue/settle.h"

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

// The queue's side of one run: everything goes to the manager under the run's job id and flag.
class QueueRunHost final : public RunHost {
 public:
  QueueRunHost(std::shared_ptr<DownloadManager> m, std::string id, StopFlag stop)
      : m_(std::move(m)), id_(std::move(id)), stop_(std::move(stop)) {}

  bool stop_requested() const override { return stop_->load() != StopReason::none; }

  void show_stage(std::string_view stage) override { queue::show_stage(*m_, id_, stage); }

  void register_child(std::uint32_t pid) override { queue::register_child(*m_, id_, pid, stop_); }

  bool merge_progress(const std::function<void(Job&)>& change, bool emit, bool save) override {
    // This runs for every progress line: the job is found from where it was last (jobs move only
    // when others are removed) and copied only when it is emitted.
    std::optional<Job> copy;
    const bool listed = m_->with_jobs([&](JobQueue& q) {
      if (hint_ >= q.jobs.size() || q.jobs[hint_].id != id_) {
        hint_ = q.jobs.find(id_);
        if (hint_ == q.jobs.size()) return false;
      }
      Job& job = q.jobs.edit(hint_);
      const JobStatus before = job.status;
      change(job);
      // Resumed while its stop settles (job_commands.h): the run's last lines do not take it back.
      if (before == JobStatus::queued && stop_requested()) job.status = before;
      if (emit) copy = job;
      return true;
    });
    if (copy) {
      emit_job(*m_, *copy);
      update_taskbar_progress(*m_);
    }
    if (save) save_jobs(*m_);
    return listed;
  }

  std::string new_id() override { return new_job_id(*m_); }

  void complete(const Job& job, RunEnd end) override { complete_run(*m_, job, stop_, std::move(end)); }

  void fail(std::string_view message) override {
    fail_job(*m_, id_, message);
    save_jobs(*m_);
    pump_queue(*m_);
  }

  void retry_conversion(std::uint8_t level) override {
    queue::retry_conversion(*m_, id_, level);
    save_jobs(*m_);
    pump_queue(*m_);
  }

 private:
  std::shared_ptr<DownloadManager> m_;
  std::string id_;
  StopFlag stop_;
  std::size_t hint_ = 0;  // where the job was last found in the list; under the queue lock
};

}  // namespace

void set_run_worker(DownloadManager& m, RunWorker worker) {
  if (!worker) {
    set_worker(m, nullptr);
    return;
  }
  set_worker(m, [worker = std::move(worker)](std::shared_ptr<DownloadManager> m, Job job, StopFlag stop) {
    settings::Settings settings = settings_snapshot(*m);
    programs::Folders folders = m->folders();
    auto host = open_run(std::move(m), job, std::move(stop));
    worker(std::move(host), std::move(job), std::move(settings), std::move(folders));
  });
}

std::shared_ptr<RunHost> open_run(std::shared_ptr<DownloadManager> m, Job job, StopFlag stop) {
  return std::make_shared<QueueRunHost>(std::move(m), std::move(job.id), std::move(stop));
}

void register_child(DownloadManager& m, std::string_view id, std::uint32_t pid, const StopFlag& stop) {
  m.with_jobs([&](JobQueue& q) {
    auto it = q.running.find(std::string(id));
    if (it != q.running.end() && it->second.stop == stop) it->second.children.push_back(pid);
  });
  // A stop stored before the pid was known found nothing to kill; this side kills instead, at
  // once: the child has only just started, and this is the thread that must reap it.
  if (stop->load() != StopReason::none) programs::kill_tree_at_once(pid);
}

void complete_run(DownloadManager& m, const Job& job, const StopFlag& stop, RunEnd end) {
  const StopReason asked = stop->load();
  if (asked != StopReason::none) {
    announce_stop(m, job.id, settle_run(m, job.id, &stop, StopsHonoured::all, [](Job&) {}), &job);
  } else if (end.success && end.result) {
    // The child is gone: a stop during the save has nothing to kill but still reaches the flag.
    m.with_jobs([&](JobQueue& q) {
      if (auto it = q.running.find(job.id); it != q.running.end() && it->second.stop == stop)
        it->second.children.clear();
    });
    finish_job(m, job, *end.result);
  } else if (retry_on_one_connection(end)) {
    // The part stays: aria2c goes on over one connection from a part fetched over many, and the
    // next run drops only what cannot be continued (a hosted file's part, the engine's aria2c
    // leftovers).
    retry_single_connection(m, job.id);
  } else {
    fail_job(m, job.id, failure_message(end));
  }
  save_jobs(m);
  pump_queue(m);
}

}  // namespace kivo::queue
