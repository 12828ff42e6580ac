// jobs.json with 10,000 jobs: load (parse, read, pause), save, the get_state text and its reply to
// the window; then, with 43,000 jobs, what knowing the journal reads while a download saves its
// progress once a second (30 s of real time).
// Prints times (best of several runs), the process's peak resident memory and bytes read.
#include <sys/resource.h>

#include <chrono>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/state_commands.h"
#include "app/state_records.h"
#include "listed_jobs.h"
#include "shells/linux/page_bridge.h"
#include "queue/download_manager.h"
#include "queue/jobs_journal.h"

namespace {

using namespace kivo;

double best_ms(int runs, const std::function<void()>& fn) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

// Bytes the process has read so far, by every thread (read(2), pread(2)).
long long bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

long peak_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main() {
  const int count = 10'000;
  auto dir = std::filesystem::temp_directory_path() / "kivo-bench-store";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  std::vector<queue::Job> jobs;
  for (int i = 0; i < count; ++i) jobs.push_back(bench::listed_job(i));
  {
    std::ofstream(dir / "jobs.json") << queue::jobs_json(jobs);
  }
  const auto bytes = std::filesystem::file_size(dir / "jobs.json");
  std::printf("jobs.json: %d jobs, %.1f MiB\n", count, static_cast<double>(bytes) / (1 << 20));
  std::printf("peak RSS before: %ld KiB\n", peak_kib());

  // The previous run's manager goes before the clock starts: its teardown is no part of a load.
  std::shared_ptr<queue::DownloadManager> m;
  double load = 1e18;
  for (int i = 0; i < 5; ++i) {
    m.reset();
    load = std::min(load, best_ms(1, [&] {
      m = queue::new_download_manager(nullptr, dir / "bin", dir, settings::Settings{}, dir / "settings.json");
    }));
  }
  std::printf("load   : %8.2f ms  (%zu jobs)\n", load, queue::jobs_snapshot(*m).size());

  // The write itself happens on the manager's saver thread; the flush waits for it. The load keeps
  // every job's record as read, so even the first write writes again only the jobs that changed.
  const auto save_now = [&] {
    queue::save_jobs(*m);
    queue::flush_jobs(*m);
  };
  const double first = best_ms(1, save_now);
  std::printf("save   : %8.2f ms  (on the saver's thread; the first write after the load)\n", first);
  int tick = 0;
  double save = best_ms(5, [&] {
    (void)queue::update_job(*m, bench::listed_job(count / 2).id, [&](queue::Job& j) { j.progress = ++tick; });
    save_now();
  });
  std::printf("save   : %8.2f ms  (one job changed)\n", save);
  std::printf("save   : %8.2f ms  (nothing changed)\n", best_ms(5, save_now));

  double mark = best_ms(5, [&] { queue::save_jobs(*m); });
  std::printf("marking the list changed: %8.4f ms  (what a command pays)\n", mark);
  queue::flush_jobs(*m);

  std::size_t state_size = 0;
  double state = best_ms(5, [&] {
    auto snapshot = queue::jobs_snapshot(*m);
    state_size = app::state_json(false, queue::settings_snapshot(*m), snapshot, "1.0.18", std::nullopt, {}).size();
  });
  std::printf("get_state: %6.2f ms  (%.1f MiB of JSON)\n", state, static_cast<double>(state_size) / (1 << 20));

  // get_state as the command makes it: the job records kept from the call before, only the jobs
  // changed since copied and written again; then the window's reply road, which wraps that text
  // where it lies for the page's deliver function.
  app::StateRecords records;
  const auto kept_state = [&] {
    std::string out;
    records.append_jobs(m, out, 16 * 1024);
    return out;
  };
  (void)kept_state();
  double kept = best_ms(5, [&] {
    (void)queue::update_job(*m, bench::listed_job(count / 2).id, [&](queue::Job& j) { j.progress = ++tick; });
    state_size = kept_state().size();
  });
  std::printf("get_state's job list, kept records, one job changed: %6.2f ms\n", kept);
  std::size_t reply_size = 0;
  double road = best_ms(5, [&] { reply_size = platform::desktop::reply_message(1, kept_state()).size(); });
  std::printf("get_state's job list through the window's reply road: %6.2f ms  (%zu bytes)\n", road, reply_size);
  std::printf("peak RSS after: %ld KiB\n", peak_kib());

  // What a write holds the queue lock for: noting the list (one job changed) against copying it.
  // Last, as it keeps a second list of its own.
  {
    queue::JobQueue q;
    q.jobs.replace_all(queue::jobs_snapshot(*m));
    queue::JobsFileText file;
    file.take(q);
    (void)file.build();
    const double take = best_ms(20, [&] {
      q.jobs.edit(count / 2).progress = ++tick;
      file.take(q);
    });
    const double copy = best_ms(20, [&] { (void)std::vector<queue::Job>(q.jobs.all()); });
    std::printf("queue lock held by a write: %6.3f ms  (one job changed; a copy of the list takes %.3f ms)\n",
                take, copy);
  }
  // What a change pays the journal for knowing its file: at 16 MiB (a quarter of the largest
  // jobs.json, the most it reaches before jobs.json takes it in), an append that follows another
  // (which reads what that one appended), or only its stat once it was found whole a while after
  // its last write.
  {
    const auto file = dir / "jobs.journal";
    std::filesystem::remove(file);
    std::vector<queue::JournalRecord> records;
    std::size_t bytes = 0;
    for (std::uint64_t v = 1; bytes < (16u << 20); ++v) {
      queue::Job j = bench::listed_job(static_cast<int>(v % count));
      std::string line;
      records.push_back({v, j.id, j});
      queue::append_journal_lines(line, std::span(&records.back(), 1));
      bytes += line.size();
    }
    queue::JobsJournal journal(file, {}, std::chrono::milliseconds(0));
    (void)journal.append(records);
    std::uint64_t version = records.size();
    queue::Job one = bench::listed_job(1);
    const double burst = best_ms(10, [&] {
      const queue::JournalRecord r{++version, one.id, one};
      (void)journal.append(std::span(&r, 1));
    });
    journal.check_name();  // found whole: known by its stat from now on
    const double known = best_ms(10, [&] { journal.check_name(); });
    std::printf("journal of %.1f MiB: an append right after another %6.2f ms, a check once known %6.4f ms\n",
                static_cast<double>(std::filesystem::file_size(file)) / (1 << 20), burst, known);
  }
  m.reset();

  // What knowing the journal reads while a download saves its progress: 43,000 jobs, a journal
  // grown to just short of a quarter of jobs.json (where jobs.json would take it in), then one
  // change a second for 30 s, each appended to the journal at once and checked by the saver's
  // beat. Every byte the process reads meanwhile counts, against the bytes appended.
  {
    const int many = 43'000;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::vector<queue::Job> listed;
    listed.reserve(many);
    for (int i = 0; i < many; ++i) listed.push_back(bench::listed_job(i));
    {
      std::ofstream(dir / "jobs.json") << queue::jobs_json(listed);
    }
    listed.clear();
    const auto list_bytes = std::filesystem::file_size(dir / "jobs.json");
    auto big = queue::new_download_manager(nullptr, dir / "bin", dir, settings::Settings{}, dir / "settings.json");
    const auto journal = dir / "jobs.journal";
    auto journal_bytes = [&] { return std::filesystem::exists(journal) ? std::filesystem::file_size(journal) : 0; };
    // Changes of a thousand jobs at a time, each one append, up to a batch short of the quarter.
    int next = 0;
    for (std::uintmax_t batch = 0; journal_bytes() + 2 * batch < list_bytes / 4;) {
      const auto before = journal_bytes();
      for (int k = 0; k < 1000; ++k, ++next)
        (void)queue::update_job(*big, bench::listed_job(next % many).id, [](queue::Job& j) { j.progress += 0.5; });
      (void)queue::save_jobs(*big);
      batch = journal_bytes() - before;
    }
    // Long enough for the saver to know jobs.json by its stat, as it does in a long run.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const auto journal_before = journal_bytes();
    const long long read_before = bytes_read();
    const int changes = 30;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < changes; ++i) {
      std::this_thread::sleep_until(start + std::chrono::seconds(i));
      (void)queue::update_job(*big, bench::listed_job(many / 2).id, [](queue::Job& j) { j.progress += 0.01; });
      (void)queue::save_jobs(*big);
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(changes));
    const long long read = bytes_read() - read_before;
    const auto appended = journal_bytes() - journal_before;
    std::printf("journal beside %d jobs (jobs.json %.1f MiB, journal %.2f MiB): one change a second for %d s read "
                "%.1f MiB, %lld bytes a change, %.1f times the %ju bytes appended\n",
                many, static_cast<double>(list_bytes) / (1 << 20), static_cast<double>(journal_before) / (1 << 20),
                changes, static_cast<double>(read) / (1 << 20), read / changes,
                appended ? static_cast<double>(read) / static_cast<double>(appended) : 0.0, appended);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
