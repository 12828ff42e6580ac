#pragma once
// The job list as the next start would read it from a data folder: jobs.json with the journal
// replayed over it. The journal is read first: a fold between the two reads only adds to what
// jobs.json holds, so the result is never older than the journal that was read.
#include <filesystem>
#include <optional>
#include <vector>

#include "queue/download_manager.h"
#include "queue/jobs_journal.h"
#include "support/temp_dir.h"

namespace kivo::testing {

// nullopt while jobs.json cannot be read (not yet written, or written in part).
inline std::optional<std::vector<queue::Job>> saved_jobs(const std::filesystem::path& data) {
  const auto journal = queue::parse_journal(read_file(data / "jobs.journal"));
  auto jobs = queue::parse_jobs_json(read_file(data / "jobs.json"));
  if (!jobs) return std::nullopt;
  queue::replay_journal(*jobs, journal.records);
  return std::move(*jobs);
}

// Whether a save has put something on disk: records in the journal or, once the saver has folded
// them, jobs.json. The journal is looked at first: a fold empties it only after jobs.json is in
// place, so the other order could find neither.
inline bool saved_somewhere(const std::filesystem::path& data) {
  return !read_file(data / "jobs.journal").empty() || std::filesystem::exists(data / "jobs.json");
}

}  // namespace kivo::testing
