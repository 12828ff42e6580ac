#pragma once
// A download manager in a sandbox folder with a recording shell and fake download workers, for the
// queue's tests. A fake worker runs a real child program (so stops really kill something), waits
// for the test's verdict or for its child to be killed, and reports through complete_run as the
// real worker does.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/process.h"
#include "queue/download_manager.h"
#include "queue/job_temp.h"
#include "queue/pump.h"
#include "queue/run_outcome.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo::testing {

using namespace std::chrono_literals;
// The recording shell, plus one sequence of emits and window calls in the order they happened and
// a hook that runs on the emitting thread after each emit.
class HookShell : public platform::fake::RecordingShell {
 public:
  std::function<void(std::string_view name, const std::string& payload)> on_emit;

  void emit(std::string_view name, std::string payload_json) override {
    std::string copy = payload_json;
    {
      std::lock_guard lock(mutex_);
      sequence_.push_back("event:" + std::string(name));
    }
    RecordingShell::emit(name, std::move(payload_json));
    if (on_emit) on_emit(name, copy);
  }
  void show_window() override {
    {
      std::lock_guard lock(mutex_);
      sequence_.push_back("call:show_window");
    }
    RecordingShell::show_window();
  }
  std::vector<std::string> sequence() const {
    std::lock_guard lock(mutex_);
    return sequence_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sequence_;
};

// How a fake worker's run ends when the test decides it.
struct Verdict {
  enum Kind { finish, fail, retry } kind = finish;
  std::string name = "clip.mp4";  // finish: the result's name in the job's temporary folder
  bool folder = false;            // finish: the result is a folder holding one file
  std::string message;            // fail: the error the child reported
};

class FakeWorkers : public std::enable_shared_from_this<FakeWorkers> {
 public:
  // What every run does. Set before jobs start.
  bool with_child = true;         // run a real child: `sleep 30`, or a shell with a grandchild
  bool with_grandchild = false;   // the child is `sh -c 'sleep 30 & echo $!; wait'`
  bool hold_before_child = false; // wait for release() before starting the child (like resolving a link)
  bool hold_completion = false;   // after the child ended, wait for release() before complete_run

  struct Run {
    std::uint32_t child = 0;
    std::uint32_t grandchild = 0;
    bool child_ended = false;
    bool completed = false;
  };

  void install(queue::DownloadManager& m) {
    std::weak_ptr<FakeWorkers> self = weak_from_this();
    queue::set_worker(m, [self](std::shared_ptr<queue::DownloadManager> mgr, queue::Job job, queue::StopFlag stop) {
      if (auto w = self.lock()) w->run(std::move(mgr), std::move(job), std::move(stop));
    });
  }

  // The ids whose worker has begun, in the order the threads ran (start_order() gives the pump's).
  std::vector<std::string> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::optional<Run> run_of(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return std::nullopt;
    return it->second;
  }
  bool wait_started(std::size_t n, Deadline d = deadline_in()) {
    return eventually([&] { return started().size() >= n; }, d);
  }
  // Waits until the run of `id` has its child (and grandchild) started and registered.
  bool wait_child(const std::string& id, Deadline d = deadline_in()) {
    return eventually(
        [&] {
          auto r = run_of(id);
          return r && r->child != 0 && (!with_grandchild || r->grandchild != 0);
        },
        d);
  }
  void decide(const std::string& id, Verdict v) {
    std::lock_guard lock(mutex_);
    verdicts_[id] = std::move(v);
  }
  void release(const std::string& id) {
    std::lock_guard lock(mutex_);
    released_.insert(id);
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    release_everything_ = true;
  }
  int live() const { return live_.load(); }
  // Ends every run still going (its child killed) and waits until every worker thread is done.
  bool shut_down(Deadline d = deadline_in()) {
    {
      std::lock_guard lock(mutex_);
      shutting_down_ = true;
      release_everything_ = true;
    }
    return eventually([&] { return live_.load() == 0; }, d);
  }

 private:
  bool released(const std::string& id) {
    std::lock_guard lock(mutex_);
    return release_everything_ || released_.contains(id);
  }
  std::optional<Verdict> verdict(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return Verdict{Verdict::fail, "", false, "shut down"};
    auto it = verdicts_.find(id);
    if (it == verdicts_.end()) return std::nullopt;
    return it->second;
  }
  void update(const std::string& id, const std::function<void(Run&)>& change) {
    std::lock_guard lock(mutex_);
    change(runs_[id]);
  }

  queue::RunEnd outcome(const queue::Job& job, const Verdict& v) {
    queue::RunEnd end;
    switch (v.kind) {
      case Verdict::finish: {
        // As the real worker does: its folder may have to be made again after another job's cleanup.
        auto temp = queue::create_job_temp(job.dir, job.id);
        if (!temp) {
          end.error = "no temporary folder";
          break;
        }
        auto result = *temp / v.name;
        std::error_code ec;
        if (v.folder) std::filesystem::create_directory(result, ec);
        std::ofstream(v.folder ? result / "part1.bin" : result, std::ios::binary) << "payload of " + job.id;
        end.success = true;
        end.result = result;
        break;
      }
      case Verdict::fail:
        end.error = v.message;
        break;
      case Verdict::retry:
        end.multi_connection = true;
        end.error = "aria2c: errorCode=22 " + v.message;
        break;
    }
    return end;
  }

  void run(std::shared_ptr<queue::DownloadManager> m, queue::Job job, queue::StopFlag stop) {
    ++live_;
    {
      std::lock_guard lock(mutex_);
      started_.push_back(job.id);
      runs_[job.id] = Run{};
    }
    if (hold_before_child)
      while (!released(job.id)) std::this_thread::sleep_for(1ms);

    queue::RunEnd end;
    if (stop->load() != queue::StopReason::none) {
      // A stop came before the child: end at once, without one.
    } else if (!with_child) {
      std::optional<Verdict> v;
      while (!(v = verdict(job.id)) && stop->load() == queue::StopReason::none) std::this_thread::sleep_for(1ms);
      if (v) end = outcome(job, *v);
    } else {
      end = run_child(*m, job, stop);
    }
    if (hold_completion)
      while (!released(job.id)) std::this_thread::sleep_for(1ms);
    queue::complete_run(*m, job, stop, std::move(end));
    update(job.id, [](Run& r) { r.completed = true; });
    m.reset();
    --live_;
  }

  queue::RunEnd run_child(queue::DownloadManager& m, const queue::Job& job, const queue::StopFlag& stop) {
    platform::os::Command cmd;
    if (with_grandchild) {
      cmd.program = "/bin/sh";
      cmd.args = {"-c", "sleep 30 & echo $!; wait"};
      cmd.stdout_to = platform::os::Output::pipe;
    } else {
      cmd.program = "sleep";
      cmd.args = {"30"};
    }
    auto child = platform::os::spawn(cmd);
    if (!child) {
      queue::RunEnd failed;
      failed.error = "could not start the child: " + child.error();
      return failed;
    }
    std::uint32_t grandchild = 0;
    if (with_grandchild) grandchild = read_pid(child->take_stdout());
    update(job.id, [&](Run& r) {
      r.child = child->pid();
      r.grandchild = grandchild;
    });
    queue::register_child(m, job.id, child->pid(), stop);
    for (;;) {
      auto state = child->try_wait();
      if (!state || *state) {  // the child ended: killed by a stop
        update(job.id, [](Run& r) { r.child_ended = true; });
        queue::RunEnd end;
        end.success = state && **state == 0;
        return end;
      }
      if (auto v = verdict(job.id)) {
        platform::os::kill_tree(child->pid());
        (void)child->wait();
        update(job.id, [](Run& r) { r.child_ended = true; });
        return outcome(job, *v);
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  static std::uint32_t read_pid(platform::os::UniqueFd fd) {
    std::string line;
    const auto deadline = deadline_in();
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c;
      if (::read(fd.get(), &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(line));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> started_;
  std::map<std::string, Run> runs_;
  std::map<std::string, Verdict> verdicts_;
  std::set<std::string> released_;
  bool release_everything_ = false;
  bool shutting_down_ = false;
  std::atomic<int> live_{0};
};

// One queue in a sandbox: data folder, download folder, shell and fake workers.
class QueueWorld {
 public:
  explicit QueueWorld(const std::function<void(settings::Settings&)>& tweak = {}) {
    settings::Settings s;
    s.downloadDir = downloads().string();
    s.maxConcurrent = 3;
    if (tweak) tweak(s);
    m = queue::new_download_manager(shell, dir / "bin", dir.path(), s, dir / "settings.json");
    workers->install(*m);
  }
  ~QueueWorld() {
    workers->shut_down();
    // Workers drop their references on the way out; wait until ours is the last one.
    eventually([&] { return m.use_count() == 1; });
  }

  std::filesystem::path downloads() const { return dir.path() / "Downloads"; }
  std::filesystem::path temp_of(const std::string& id) const { return queue::job_temp_dir(downloads(), id); }

  std::optional<queue::Job> job(const std::string& id) { return queue::get_job(*m, id); }
  std::optional<queue::JobStatus> status(const std::string& id) {
    auto j = job(id);
    return j ? std::optional(j->status) : std::nullopt;
  }
  bool wait_status(const std::string& id, queue::JobStatus s, Deadline d = deadline_in()) {
    return eventually([&] { return status(id) == s; }, d);
  }
  bool wait_gone(const std::string& id, Deadline d = deadline_in()) {
    return eventually([&] { return !job(id).has_value(); }, d);
  }
  bool wait_idle(Deadline d = deadline_in()) {
    return eventually([&] { return workers->live() == 0; }, d);
  }
  // Puts a job straight into the list (no event, no save, no pump) and gives it back as listed.
  queue::Job put(queue::Job j) {
    if (j.dir.empty()) j.dir = downloads().string();
    if (j.url.empty()) j.url = "https://media.test/" + j.id;
    if (j.title.empty()) j.title = "Title " + j.id;
    return m->with_jobs([&](queue::JobQueue& q) {
      q.jobs.push_back(std::move(j));
      return q.jobs[q.jobs.size() - 1];
    });
  }
  std::vector<std::string> payloads(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& e : shell->events_named(event)) out.push_back(e.payload);
    return out;
  }
  // The ids the pump started, in the order it started them (its "Starting…" events).
  std::vector<std::string> start_order() const {
    std::vector<std::string> out;
    for (const auto& e : shell->events_named("job")) {
      auto v = json::Value::parse(e.payload);
      if (v["status"] == "running" && v["stage"] == "Starting…") out.push_back(v["id"].get<std::string>());
    }
    return out;
  }
  // Statuses of the "job" events emitted for `id`, in order.
  std::vector<std::string> emitted_statuses(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& e : shell->events_named("job")) {
      auto v = json::Value::parse(e.payload);
      if (v["id"] == id) out.push_back(v["status"].get<std::string>());
    }
    return out;
  }

  TempDir dir;
  std::shared_ptr<HookShell> shell = std::make_shared<HookShell>();
  std::shared_ptr<FakeWorkers> workers = std::make_shared<FakeWorkers>();
  std::shared_ptr<queue::DownloadManager> m;
};

}  // namespace kivo::testing
