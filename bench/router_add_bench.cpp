// A one-item add through the command router with 10,000 jobs listed, timed on the main context as
// the window's road runs it: the page's message is read, the router decodes its arguments,
// add_downloads builds the job, appends it to jobs.json's journal, emits it and pumps the queue, and the
// answer is made into the page's reply message. The list is loaded from a jobs.json of finished
// and paused jobs, and the manager's saver writes on its own thread meanwhile, as in the program.
// Prints the time per call (median, 90th and 99th percentile, worst; wall and this thread's CPU) for
// adds back to back and for adds a quarter second apart.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/router.h"
#include "shells/linux/page_bridge.h"
#include "listed_jobs.h"
#include "queue/download_manager.h"
#include "queue/pump.h"
#include "support/recording_shell.h"

namespace {

namespace stdfs = std::filesystem;
using namespace kivo;
using Clock = std::chrono::steady_clock;

// This thread's CPU time: set beside the wall time, it tells work from waiting (for the queue's lock
// while the saver copies the list, or for a core on a busy machine).
double thread_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct Call {
  double wall_us, cpu_us;
};

void print_figures(const char* what, const std::vector<Call>& calls) {
  std::vector<double> wall, cpu;
  int slow = 0, slow_waiting = 0;
  for (const Call& c : calls) {
    wall.push_back(c.wall_us);
    cpu.push_back(c.cpu_us);
    if (c.wall_us > 2000) {
      ++slow;
      slow_waiting += c.cpu_us < 1000;
    }
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  auto at = [](const std::vector<double>& v, double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  std::printf("  %s: wall median %.0f us, p90 %.0f, p99 %.0f, worst %.0f; CPU median %.0f us, worst %.0f\n", what,
              at(wall, 0.5), at(wall, 0.9), at(wall, 0.99), wall.back(), at(cpu, 0.5), cpu.back());
  std::printf("    %d of %zu calls over 2 ms, %d of them mostly waiting (CPU under 1 ms)\n", slow, calls.size(),
              slow_waiting);
}

}  // namespace

int main() {
  std::string pattern = (stdfs::temp_directory_path() / "kivo-router-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const stdfs::path root = pattern;
  {
    std::vector<queue::Job> jobs;
    for (int i = 0; i < 10'000; ++i) jobs.push_back(bench::listed_job(i));
    std::ofstream(root / "jobs.json", std::ios::binary) << queue::jobs_json(jobs);
  }

  auto shell = std::make_shared<platform::fake::RecordingShell>();
  auto state = std::make_shared<app::AppState>();
  settings::Settings s;
  s.downloadDir = (root / "Downloads").string();
  s.maxConcurrent = 3;
  state->downloads = queue::new_download_manager(shell, root / "bin", root, s, root / "settings.json");
  // Runs start and never end, so the first three adds fill the slots and the rest wait in the queue.
  queue::set_worker(*state->downloads, [](std::shared_ptr<queue::DownloadManager>, queue::Job, queue::StopFlag) {});
  app::Router router(app::AppContext{shell, state, nullptr});

  const std::string message =
      R"({"token":"t0k3n","id":1,"command":"add_downloads","args":{"items":[)"
      R"({"url":"https://www.example.com/watch?v=dQw4w9WgXcQ","kind":"video","quality":"1080","format":"mp4",)"
      R"("title":"A fairly ordinary video title","thumbnail":"https://i.example.com/vi/x/hqdefault.jpg",)"
      R"("site":"Example","duration":213.5}]}})";
  std::uint64_t call_id = 0;
  std::string last_reply;
  // One call as the window's road makes it, timed on this thread (the main context here).
  auto one_add = [&] {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_us();
    const auto call = platform::desktop::read_page_call(message, "t0k3n");
    router.dispatch(call->command, call->args_json, [&](app::CommandOutcome outcome) {
      last_reply = platform::desktop::reply_message(++call_id, std::move(outcome));
    });
    shell->drain();
    return Call{std::chrono::duration<double, std::micro>(Clock::now() - t0).count(), thread_cpu_us() - c0};
  };

  std::printf("jobs listed: %zu\n", queue::jobs_snapshot(*state->downloads).size());
  one_add();  // the first call's one-time costs are no part of the figures
  std::vector<Call> burst;
  for (int i = 0; i < 500; ++i) burst.push_back(one_add());
  shell->clear_records();
  std::vector<Call> spaced;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    spaced.push_back(one_add());
    shell->clear_records();
  }
  if (last_reply.find("\"ok\":true") == std::string::npos) {
    std::printf("the add failed: %s\n", last_reply.c_str());
    return 1;
  }
  std::printf("add_downloads, one item, through the router and the reply road, 10,000+ jobs:\n");
  print_figures("500 back to back", burst);
  print_figures("40 at 0.25 s spacing", spaced);
  queue::flush_jobs(*state->downloads);
  state.reset();
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return 0;
}
