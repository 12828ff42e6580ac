// Writes the benchmarks' long job list (listed_jobs.h) as the program's jobs.json to standard
// output, for the benchmarks written in shell.
//
// Usage: listed_jobs_file N > jobs.json
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "listed_jobs.h"
#include "queue/jobs_file.h"

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : -1;
  if (count < 0) {
    std::fprintf(stderr, "usage: %s N > jobs.json\n", argv[0]);
    return 2;
  }
  std::vector<kivo::queue::Job> jobs;
  for (int i = 0; i < count; ++i) jobs.push_back(kivo::bench::listed_job(i));
  const std::string text = kivo::queue::jobs_json(jobs);
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
