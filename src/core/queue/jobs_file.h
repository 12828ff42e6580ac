#pragma once
// jobs.json's text. The saver keeps the text it wrote last, with where each job's record lies in
// it. A write copies, under the queue lock, only the jobs whose version (see job_list.h) has no
// record there yet: jobs changed or added since, and jobs a stop is pending for. It builds the new
// text off the lock from the kept records and those copies. The bytes are exactly what jobs_json
// writes for the list with its pending stops applied.
//
// Threads: one thread uses a JobsFileText (the saver's); take() runs under the queue lock. One
// JobsFileText follows one job list (versions are counted per list).
#include <cstdint>
#include <string>
#include <vector>

#include "queue/job.h"
#include "queue/job_queue.h"

namespace kivo::queue {

// The jobs.json text for a list of jobs: a compact array of Job objects.
std::string jobs_json(const std::vector<Job>& jobs);

class JobsFileText {
 public:
  // Under the queue lock: notes the list as jobs.json is to hold it. A running job's stop that its
  // worker has not applied yet is applied: a job being removed is left out, a paused or canceled
  // one is written as the stop will leave it.
  void take(const JobQueue& q);
  // Off the lock: the text of what take() noted, kept for the next build. A throw keeps the
  // previous text and records.
  const std::string& build();
  // How many jobs the last take() copied.
  std::size_t copied() const { return copied_; }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // One job's record in text_; version 0 for a job written with a stop applied (never reused).
  struct Record {
    std::uint64_t version;
    std::size_t at;
    std::size_t size;
  };
  // One job of the list that take() noted: its record in text_, or its copy.
  struct Slot {
    std::uint64_t version;
    std::uint32_t record = kNone;
    std::uint32_t copy = kNone;
    StopReason stop = StopReason::none;
  };
  std::uint32_t find_record(std::uint64_t version, std::size_t& next) const;

  std::string text_;             // the last text built
  std::vector<Record> records_;  // its jobs' records, in its order
  std::uint64_t newest_ = 0;     // every version in records_ is at most this
  // From take() for build().
  std::vector<Slot> slots_;
  std::vector<Job> copies_;
  std::uint64_t taken_newest_ = 0;
  std::size_t copied_ = 0;
};

}  // namespace kivo::queue
