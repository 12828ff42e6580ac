// The queue under a long list: one add_downloads call with 10,000 queued jobs already waiting
// (append, event, marking jobs.json changed, pump), and one pump over 10,000 queued jobs with no free slot.
// Prints the mean time per call.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "queue/adding.h"
#include "queue/download_manager.h"
#include "queue/pump.h"

namespace {

using namespace kivo;

// Times all calls as one span and divides by their count, so 200 calls taking 2,000 us give 10 us
// each; the first call's one-time costs count in the mean.
double mean_us(int calls, const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) fn();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / calls;
}

// Ids grow with i, so each of the 10,003 jobs busy_manager lists gets its own id.
queue::Job queued_job(int i, const std::string& dir) {
  queue::Job j;
  j.id = "18c2f4a9b10" + std::to_string(1000 + i);
  j.url = "https://www.example.com/watch?v=abcdefghijk" + std::to_string(i);
  j.title = "A fairly ordinary video title number " + std::to_string(i);
  j.thumbnail = "https://i.example.com/vi/abcdefghijk/hqdefault.jpg";
  j.site = "Example";
  j.duration = 213.5;
  j.kind = "video";
  j.quality = "1080";
  j.format = "mp4";
  j.dir = dir;
  j.eta = -1;
  j.created = 1765600000000 + i;
  j.autoDir = true;
  return j;
}

// A manager whose every slot is taken, with 10,000 queued jobs behind them.
std::shared_ptr<queue::DownloadManager> busy_manager(const std::filesystem::path& root) {
  settings::Settings s;
  s.downloadDir = (root / "Downloads").string();
  s.maxConcurrent = 3;
  auto m = queue::new_download_manager(nullptr, root / "bin", root, s, root / "settings.json");
  // The worker does nothing, so no download runs.
  queue::set_worker(*m, [](std::shared_ptr<queue::DownloadManager>, queue::Job, queue::StopFlag) {});
  // Edits the list in place through with_jobs rather than adding through the queue's commands.
  m->with_jobs([&](queue::JobQueue& q) {
    for (int i = 0; i < 10'000; ++i) q.jobs.push_back(queued_job(i, s.downloadDir));
    for (int i = 0; i < 3; ++i) {
      // Marking the first three running and entering them in `running` fills all three slots that
      // maxConcurrent allows, so a pump finds no free slot.
      q.jobs.edit(i).status = queue::JobStatus::running;
      q.running[q.jobs[i].id] = queue::RunningEntry{};
    }
    for (int i = 0; i < 3; ++i) q.jobs.push_back(queued_job(10'000 + i, s.downloadDir));
  });
  return m;
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kivo-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::filesystem::path root = pattern;

  {
    auto m = busy_manager(root);
    queue::NewJob r{.url = "https://www.example.com/watch?v=new", .kind = "video", .quality = "1080", .format = "mp4"};
    // Each call adds one more job, so after the 200 calls the list holds 10,203 jobs, the list the
    // save below writes.
    const double add = mean_us(200, [&] { (void)queue::add_jobs(*m, {r}); });
    const double save = mean_us(20, [&] {
      queue::save_jobs(*m);
      queue::flush_jobs(*m);
    });
    std::printf("add_downloads, one item, 10,000+ queued jobs: %.1f us per call (jobs.json is written off this thread)\n",
                add);
    std::printf("  for comparison, one jobs.json write of the same list (10,200 jobs) on the saver: %.1f us\n", save);
  }
  {
    // A fresh manager over the same root, so the pump sees no job left by the adds.
    auto m = busy_manager(root);
    const double pump = mean_us(5000, [&] { queue::pump_queue(*m); });
    std::printf("pump_queue, 10,000 queued jobs, no free slot: %.2f us per call\n", pump);
  }
  // The error_code form keeps a failed removal from throwing at exit.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
