// The program's own CPU while one file downloads with 10,000 jobs listed.
//
// Starts the built program (web shell) in a sandbox home whose jobs.json holds finished and paused
// jobs, listens to its event stream as the page would, and adds one video whose link points at a
// loopback server that sends a clip slowly (about 30 s in all). The real engine (Debian's yt-dlp)
// downloads it. The program's CPU time (all its threads, its children excluded) is taken from
// /proc over the middle of the download and over the whole of it (from the add to its end), printed
// as % of one core, with the busiest threads, and for comparison the same with an empty list and the program at rest with the long list.
//
// Usage: download_cpu_bench [program] [--jobs N] [--window SECONDS] [--perf FILE] [--no-compare] [--aria2c]
// (--perf: perf records the program over the window of the long list, into FILE; --no-compare:
// no second run with an empty list; --aria2c: the engine hands the download to Debian's aria2c.)
// Never part of the test run; reaches nothing beyond 127.0.0.1.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "listed_jobs.h"
#include "platform/os/process.h"
#include "queue/download_manager.h"
#include "support/event_stream.h"
#include "support/file_server.h"
#include "support/program.h"

namespace {

namespace stdfs = std::filesystem;
using namespace kivo;
using namespace std::chrono_literals;

constexpr const char* kAppFolder = ".local/share/net.kivo.dizadidoru";

void write_text(const stdfs::path& file, const std::string& text) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

bool run(const std::string& program, std::vector<std::string> args) {
  platform::os::Command c{.program = program, .args = std::move(args)};
  auto child = platform::os::spawn(c);
  return child && child->wait().value_or(-1) == 0;
}

// CPU time of one process: the whole (ticks of /proc/<pid>/stat, which keep the time of threads
// that have ended) and each live thread (nanoseconds of its schedstat).
struct CpuSample {
  std::chrono::steady_clock::time_point at;
  double process_s = 0;
  std::map<int, double> thread_s;
  std::map<int, std::string> thread_name;
};

std::string read_small(const stdfs::path& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

CpuSample sample(int pid) {
  CpuSample s;
  s.at = std::chrono::steady_clock::now();
  const std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the parenthesised name: state is the 3rd field, utime the 14th, stime the 15th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int n = 3; rest >> field && n <= 15; ++n)
    if (n >= 14) ticks += std::stod(field);
  s.process_s = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const int tid = std::stoi(task.path().filename().string());
    std::istringstream sched(read_small(task.path() / "schedstat"));
    double ns = 0;
    if (!(sched >> ns)) continue;
    s.thread_s[tid] = ns / 1e9;
    std::string name = read_small(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    s.thread_name[tid] = name;
  }
  return s;
}

struct Window {
  double seconds = 0;
  double percent = 0;                              // of one core, the whole process
  std::vector<std::pair<double, std::string>> top;  // % of one core per thread, busiest first
};

Window between(const CpuSample& a, const CpuSample& b, int pid) {
  Window w;
  w.seconds = std::chrono::duration<double>(b.at - a.at).count();
  w.percent = 100.0 * (b.process_s - a.process_s) / w.seconds;
  for (const auto& [tid, s] : b.thread_s) {
    const auto before = a.thread_s.find(tid);
    const double used = s - (before == a.thread_s.end() ? 0.0 : before->second);
    const std::string label = (tid == pid ? "main " : "") + b.thread_name.at(tid) + " [" + std::to_string(tid) + "]" +
                              (before == a.thread_s.end() ? " (started in the window)" : "");
    w.top.emplace_back(100.0 * used / w.seconds, label);
  }
  std::sort(w.top.rbegin(), w.top.rend());
  return w;
}

void print_window(const char* what, const Window& w) {
  std::printf("%s: %.2f %% of one core over %.1f s\n", what, w.percent, w.seconds);
  for (std::size_t i = 0; i < w.top.size() && i < 4; ++i)
    if (w.top[i].first >= 0.01) std::printf("    %6.2f %%  %s\n", w.top[i].first, w.top[i].second.c_str());
}

// The newest "job" event's fields for job `id`.
std::optional<json::Value> last_job_event(const std::vector<testing::StreamedEvent>& events, const std::string& id) {
  for (auto e = events.rbegin(); e != events.rend(); ++e)
    if (e->name == "job" && e->data.is_object() && e->data.value("id", "") == id) return e->data;
  return std::nullopt;
}

struct Setup {
  std::string program;
  stdfs::path clip;
  int window_s = 20;  // two of the worker's progress saves, which are 10 s apart
  std::string perf;  // where perf records the window, when given
  bool aria2c = false;
};

// One program with `jobs` listed: its CPU at rest, then during the download. False when the run
// went wrong (the reason is printed).
bool measure(const Setup& setup, testing::FileServer& server, int jobs) {
  std::string pattern = (stdfs::temp_directory_path() / "kivo-cpu-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return false;
  const stdfs::path home = pattern;
  const stdfs::path data = home / kAppFolder;
  stdfs::create_directories(data / "bin");
  for (const char* tool : {"yt-dlp", "ffmpeg", "ffprobe", "aria2c"})
    if (setup.aria2c || std::string_view(tool) != "aria2c")
      stdfs::create_symlink(stdfs::path("/usr/bin") / tool, data / "bin" / tool);
  write_text(data / "settings.json", setup.aria2c
                                         ? R"({"maxConcurrent":3,"turbo":true,"autostartInitialized":true})"
                                         : R"({"maxConcurrent":3,"turbo":false,"autostartInitialized":true})");
  std::vector<queue::Job> list;
  list.reserve(static_cast<std::size_t>(jobs));
  for (int i = 0; i < jobs; ++i) list.push_back(bench::listed_job(i));
  write_text(data / "jobs.json", queue::jobs_json(list));

  bool fine = true;
  {
    testing::Program p(home, {}, {}, setup.program);
    const int pid = static_cast<int>(p.child().pid());
    testing::EventStream events(p.base(), p.token());
    std::printf("\n%d jobs listed (jobs.json %.1f MiB)\n", jobs,
                static_cast<double>(stdfs::file_size(data / "jobs.json")) / (1 << 20));

    // At rest: after start-up has settled.
    std::this_thread::sleep_for(3s);
    const CpuSample rest0 = sample(pid);
    std::this_thread::sleep_for(5s);
    print_window("  at rest", between(rest0, sample(pid), pid));

    const std::string item = R"({"items":[{"url":")" + server.url("/clip.mp4") +
                             R"(","kind":"video","quality":"best","format":"mp4","title":"Clip"}]})";
    const CpuSample whole0 = sample(pid);
    const auto added = p.invoke("add_downloads", item);
    if (added.value("ok", false) != true) {
      std::printf("  add_downloads failed: %s\n", added.dump().c_str());
      fine = false;
    } else {
      const std::string id = added["value"][0].get<std::string>();
      auto downloading = [&](const std::vector<testing::StreamedEvent>& seen) {
        auto e = last_job_event(seen, id);
        return e && e->value("downloaded", 0.0) > 0 && e->value("status", "") == "running";
      };
      const auto started = std::chrono::steady_clock::now();
      if (!events.wait_for_events(downloading, 60s)) {
        std::printf("  the download never started\n");
        fine = false;
      } else {
        std::printf("  first progress %.1f s after the add\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        const CpuSample a = sample(pid);
        if (setup.perf.empty() || jobs == 0) {
          std::this_thread::sleep_for(std::chrono::seconds(setup.window_s));
        } else if (!run("/usr/bin/perf", {"record", "-q", "--call-graph", "dwarf", "-F", "1000", "-p",
                                         std::to_string(pid), "-o", setup.perf, "--", "sleep",
                                         std::to_string(setup.window_s)})) {
          std::printf("  perf record failed\n");
        }
        const CpuSample b = sample(pid);
        const auto mid = last_job_event(events.events(), id);
        const bool still = mid && mid->value("status", "") == "running" && mid->value("progress", 100.0) < 100.0;
        print_window("  downloading", between(a, b, pid));
        if (!still) {
          std::printf("  (the download ended inside the window: the figure is not valid)\n");
          fine = false;
        }
        auto ended = [&](const std::vector<testing::StreamedEvent>& seen) {
          auto e = last_job_event(seen, id);
          const std::string status = e ? e->value("status", "") : "";
          return status == "done" || status == "failed";
        };
        events.wait_for_events(ended, 120s);
        // The whole download, its phase changes and last saves included (the saver writes within a
        // second of the last change).
        std::this_thread::sleep_for(1500ms);
        print_window("  add to end", between(whole0, sample(pid), pid));
        const auto last = last_job_event(events.events(), id);
        std::printf("  the job ended %s after %.1f s\n", last ? last->value("status", "?").c_str() : "?",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        int job_events = 0;
        for (const auto& e : events.events()) job_events += e.name == "job";
        std::printf("  %d job events in all\n", job_events);
      }
    }
  }
  std::error_code ec;
  stdfs::remove_all(home, ec);
  return fine;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are taken
  Setup setup;
  setup.program = KIVO_PROGRAM;
  int jobs = 10'000;
  bool compare = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--jobs" && i + 1 < argc) jobs = std::stoi(argv[++i]);
    else if (a == "--window" && i + 1 < argc) setup.window_s = std::stoi(argv[++i]);
    else if (a == "--perf" && i + 1 < argc) setup.perf = argv[++i];
    else if (a == "--no-compare") compare = false;
    else if (a == "--aria2c") setup.aria2c = true;
    else setup.program = a;
  }
  for (const char* tool : {"/usr/bin/yt-dlp", "/usr/bin/ffmpeg", "/usr/bin/ffprobe", "/usr/bin/aria2c"})
    if ((setup.aria2c || std::string_view(tool) != "/usr/bin/aria2c") && !stdfs::exists(tool)) {
      std::printf("%s is not installed\n", tool);
      return 1;
    }

  std::string pattern = (stdfs::temp_directory_path() / "kivo-cpu-clip-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const stdfs::path media = pattern;
  setup.clip = media / "clip.mp4";
  // Thirty seconds of test picture and tone.
  if (!run("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=duration=30:size=640x360:rate=25", "-f",
                               "lavfi", "-i", "sine=duration=30", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                               "aac", "-shortest", setup.clip.string()})) {
    std::printf("could not make the clip\n");
    return 1;
  }
  const auto size = stdfs::file_size(setup.clip);
  // Sent in 300 pieces 0.1 s apart: about 30 s for the whole file.
  const std::uintmax_t piece = size / 300 + 1;
  testing::FileServer server;
  server.routes(json::Value::parse(R"([{"path":"/clip.mp4","file":")" + setup.clip.string() +
                                   R"(","headers":[["Content-Type","video/mp4"]],"piece":)" + std::to_string(piece) +
                                   R"(,"pace":0.1}])"));
  std::printf("program: %s\nclip: %.1f MiB sent over about 30 s; measured window %d s; downloader: %s\n",
              setup.program.c_str(), static_cast<double>(size) / (1 << 20), setup.window_s,
              setup.aria2c ? "aria2c" : "the engine");

  bool fine = measure(setup, server, jobs);
  if (jobs != 0 && compare) fine = measure(setup, server, 0) && fine;
  std::error_code ec;
  stdfs::remove_all(media, ec);
  return fine ? 0 : 1;
}
