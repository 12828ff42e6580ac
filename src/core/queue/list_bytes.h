#pragma once
// How many bytes jobs.json takes for the job list as the journal has it, so that a change that
// adds jobs can be refused, before anything of it is written, when it would take the list past
// what jobs.json may hold. Kept from the records of every save (jobs_journal.h), each job's record
// measured as jobs.json writes it.
//
// Threads: one at a time (the manager's journal order).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "queue/job_list.h"
#include "queue/jobs_journal.h"

namespace kivo::queue {

// What an add may take the list to in jobs.json (some 170,000 jobs of short links); the file
// itself may hold more (fs::kJobsFileLimit).
inline constexpr std::size_t kJobsListLimit = 96u << 20;

class ListBytes {
 public:
  // The list as loaded, with the size of each job's record in list order (JobsFileText::prime).
  void prime(const JobList& jobs, std::span<const std::uint32_t> record_sizes);
  // Takes in a save's records; what jobs.json holds then.
  std::size_t take(std::span<const JournalRecord> records);
  // Puts back what the last take() took in (its records were not written).
  void undo();
  // What jobs.json holds for the list: "[", the records with a comma between two, "]".
  std::size_t bytes() const { return sizes_.empty() ? 2 : records_ + sizes_.size() + 1; }

 private:
  std::unordered_map<std::string, std::uint32_t> sizes_;  // by job id
  std::size_t records_ = 0;                               // the sizes added up
  // The entries the last take() changed, as they were before it (0: none), in the order changed.
  std::vector<std::pair<std::string, std::uint32_t>> before_;
  std::string scratch_;  // a record being measured
};

}  // namespace kivo::queue
