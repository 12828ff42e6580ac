#pragma once
// The long job list of the benchmarks that run a program or a router over it: nine in ten jobs
// finished, every tenth paused half way, as a list grows in use.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "queue/job.h"
#include "queue/jobs_file.h"

namespace kivo::bench {

inline queue::Job listed_job(int i) {
  queue::Job j;
  j.id = "18c2f4a9b1" + std::to_string(10000 + i);
  j.url = "https://www.example.com/watch?v=abcdefghijk" + std::to_string(i);
  j.title = "A fairly ordinary video title number " + std::to_string(i) + " – with “quotes” and ünïcödé";
  j.thumbnail = "https://i.example.com/vi/abcdefghijk/hqdefault.jpg";
  j.site = "Example";
  j.duration = 213.5;
  j.kind = i % 3 ? "video" : "audio";
  j.quality = "1080";
  j.format = "mp4";
  j.dir = "/nonexistent/Downloads/KIVO Video Dizadidoru";
  j.created = 1765600000000 + i;
  j.eta = -1;
  j.autoDir = true;
  j.total = 123456789;
  if (i % 10) {
    j.status = queue::JobStatus::done;
    j.progress = 100.0;
    j.downloaded = j.total;
    j.file = j.dir + "/Video/A fairly ordinary video title " + std::to_string(i) + ".mp4";
    j.finished = 1765600100000 + i;
  } else {
    j.status = queue::JobStatus::paused;
    j.progress = 41.5;
    j.downloaded = 51234567;
  }
  return j;
}

// The built program's data folder inside a sandbox home (the web shell's Program runs it there).
inline std::filesystem::path data_of(const std::filesystem::path& home) {
  return home / ".local/share/net.kivo.dizadidoru";
}

// A fresh sandbox home under the temporary folder whose data folder holds the settings (three
// downloads at a time, no first-run setup) and `jobs` of the listed jobs as jobs.json; nothing when
// it cannot be made. The caller removes it.
inline std::optional<std::filesystem::path> listed_home(const std::string& name, int jobs) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  const fs::path data = data_of(pattern);
  fs::create_directories(data / "bin");
  std::ofstream(data / "settings.json", std::ios::binary)
      << R"({"maxConcurrent":3,"turbo":false,"autostartInitialized":true})";
  std::vector<queue::Job> list;
  for (int i = 0; i < jobs; ++i) list.push_back(listed_job(i));
  std::ofstream(data / "jobs.json", std::ios::binary) << queue::jobs_json(list);
  return fs::path(pattern);
}

}  // namespace kivo::bench
