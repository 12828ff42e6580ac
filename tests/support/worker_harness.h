#pragma once
// Runs one job's worker against a tools folder of fake (or real) programs: a download manager
// with a recording shell, the job put in running state by hand, the worker on its own thread.
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/parse.h"
#include "json/record.h"
#include "queue/download_manager.h"
#include "queue/job_commands.h"
#include "queue/pump.h"
#include "queue/run_outcome.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "workers/job_worker.h"

namespace kivo::testing {

inline std::filesystem::path fake_program(const std::string& name) {
  return std::filesystem::path(KIVO_TEST_DIR) / "fakes" / name;
}

class WorkerHarness {
 public:
  WorkerHarness() {
    std::filesystem::create_directories(tools());
    settings::Settings s;
    s.downloadDir = downloads().string();
    s.turbo = false;
    shell = std::make_shared<platform::fake::RecordingShell>();
    manager = queue::new_download_manager(shell, tools(), dir.path(), s, dir / "settings.json");
    record_starts();
  }
  ~WorkerHarness() {
    if (!worker.joinable()) return;
    queue::stop_all(*manager);  // a test that failed midway must not leave its programs running
    worker.join();
  }

  std::filesystem::path tools() const { return dir / "bin"; }
  std::filesystem::path downloads() const { return dir / "Downloads"; }

  // Puts `target` into the tools folder as `name`.
  void install_tool(const std::string& name, const std::filesystem::path& target) {
    std::filesystem::create_symlink(target, tools() / name);
  }

  void change_settings(const std::function<void(settings::Settings&)>& change) { manager->settings().update(change); }

  // A job as the pump leaves it: listed, running, with a running entry.
  queue::Job make_job(const std::string& id, const std::string& kind, const std::string& url) const {
    queue::Job j;
    j.id = id;
    j.url = url;
    j.title = url;
    j.kind = kind;
    j.quality = kind == "video" ? "best" : kind == "audio" ? "best" : "";
    j.format = kind == "video" ? "mp4" : kind == "audio" ? "mp3" : "";
    j.dir = downloads().string();
    j.eta = -1;
    return j;
  }

  queue::StopFlag admit(queue::Job job) {
    job.status = queue::JobStatus::running;
    job.stage = "Starting…";
    return manager->with_jobs([&](queue::JobQueue& q) {
      q.jobs.push_back(job);
      return q.running[job.id].stop;
    });
  }

  // Starts the worker for `job` on a thread of its own.
  void start(queue::Job job) {
    auto stop = admit(job);
    launch(std::move(job), std::move(stop));
  }

  // Resumes a stopped job with the resume command, given again every 50 ms while it does not take
  // (a job being paused runs until its program has ended), and once the pump has started it
  // again calls `on_start`, waits for the previous worker to end and runs the job's worker on a
  // thread of its own; false when the pump did not start it.
  bool resume(const std::string& id, const std::function<void()>& on_start = {}) {
    const std::size_t before = started().size();
    const auto deadline = deadline_in();
    bool restarted = false;
    while (!restarted && std::chrono::steady_clock::now() < deadline) {
      (void)queue::resume_job(*manager, id);
      restarted = eventually([&] { return started().size() > before; }, std::chrono::milliseconds(50));
    }
    return restarted && go_on(id, on_start);
  }

  // Once the pump has started the job again by itself (a retry its worker asked for) after
  // `before` starts, within `limit`, does what resume() does then; false when it did not.
  bool retried(const std::string& id, std::size_t before, const std::function<void()>& on_start,
               std::chrono::milliseconds limit) {
    return eventually([&] { return started().size() > before; }, limit) && go_on(id, on_start);
  }

  // The program's next start: the manager is built again from the data folder (its jobs as the
  // last one saved them, the active ones paused), once the last one is gone. Every worker must
  // have ended.
  void start_again() {
    const settings::Settings s = queue::settings_snapshot(*manager);
    std::weak_ptr<queue::DownloadManager> last = manager;
    manager.reset();
    eventually([&] { return last.expired(); }, std::chrono::seconds(20));
    manager = queue::new_download_manager(shell, tools(), dir.path(), s, dir / "settings.json");
    record_starts();
  }

  // Runs the worker for an admitted job on a thread of its own.
  void launch(queue::Job job, queue::StopFlag stop) {
    auto done = std::make_shared<std::promise<void>>();
    finished = done->get_future();
    worker = std::thread([this, job, stop, done] {
      work(job, stop);
      done->set_value();
    });
  }

  // Runs the worker for an admitted job on the calling thread, as the pump starts it.
  void work(const queue::Job& job, const queue::StopFlag& stop) {
    workers::job_thread(queue::open_run(manager, job, stop), job, queue::settings_snapshot(*manager),
                        manager->folders());
  }

  // Waits for the worker to end; false when it did not within `limit`.
  bool join(std::chrono::milliseconds limit = kStateDeadline) {
    if (finished.wait_for(limit) != std::future_status::ready) return false;
    worker.join();
    return true;
  }

  // Runs the worker for `job` to its end.
  bool run(queue::Job job) {
    start(std::move(job));
    return join();
  }

  std::optional<queue::Job> job(const std::string& id) { return queue::get_job(*manager, id); }

  std::uint32_t child_pid(const std::string& id) {
    return manager->with_jobs([&](const queue::JobQueue& q) -> std::uint32_t {
      auto it = q.running.find(id);
      return it == q.running.end() || it->second.children.empty() ? 0 : it->second.children.back();
    });
  }

  // Every "job" event so far, read back as jobs.
  std::vector<queue::Job> job_events() const {
    std::vector<queue::Job> jobs;
    for (const auto& e : shell->events_named("job")) {
      auto value = json::parse_strict(e.payload);
      if (!value) continue;
      if (auto j = json::read_record<queue::Job>(*value)) jobs.push_back(*j);
    }
    return jobs;
  }

  struct Restarts {
    std::mutex mutex;
    std::vector<queue::Job> jobs;
  };
  std::shared_ptr<Restarts> restarts = std::make_shared<Restarts>();
  TempDir dir;
  std::shared_ptr<platform::fake::RecordingShell> shell;
  std::shared_ptr<queue::DownloadManager> manager;
  // The jobs the pump started again, in the order their threads ran.
  std::vector<queue::Job> started() const {
    std::lock_guard lock(restarts->mutex);
    return restarts->jobs;
  }

 private:
  // Runs `on_start`, waits for the previous worker to end and runs the job's worker again.
  bool go_on(const std::string& id, const std::function<void()>& on_start) {
    if (on_start) on_start();
    if (worker.joinable() && !join()) return false;
    auto stop = manager->with_jobs([&](queue::JobQueue& q) -> queue::StopFlag {
      auto it = q.running.find(id);
      return it == q.running.end() ? nullptr : it->second.stop;
    });
    if (!stop) return false;
    launch(started().back(), std::move(stop));
    return true;
  }

  // The pump may start jobs once the manager is built; a started job is only recorded here. The
  // pump's thread may run after this harness is gone, so it holds the record, not the harness.
  void record_starts() {
    queue::set_worker(*manager, [restarts = restarts](std::shared_ptr<queue::DownloadManager>, queue::Job job,
                                                      queue::StopFlag) {
      std::lock_guard lock(restarts->mutex);
      restarts->jobs.push_back(std::move(job));
    });
  }

  std::thread worker;
  std::future<void> finished;
};

}  // namespace kivo::testing
