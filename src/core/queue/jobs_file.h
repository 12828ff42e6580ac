#pragma once
// jobs.json's text. The saver keeps every job's record as it last wrote it. A write copies, under
// the queue lock, only the jobs whose version (see job_list.h) has no record yet: jobs changed or
// added since, and jobs a stop is pending for. Off the lock it writes those records and gives the
// file as pieces of kept text (runs of records as they stand) and the new records, so that the
// records are neither written nor copied again. The bytes are exactly what jobs_json writes for
// the list with its pending stops applied.
//
// The kept text is one block ("[...]" as of some earlier write) plus the records written since.
// Once the bytes no job uses any more pass a quarter of those in use, the block is built again.
//
// Threads: one thread uses a JobsFileText (the saver's); take() runs under the queue lock. One
// JobsFileText follows one job list (versions are counted per list).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "queue/job.h"
#include "queue/job_queue.h"

namespace kivo::queue {

// The jobs.json text for a list of jobs: a compact array of Job objects.
std::string jobs_json(const std::vector<Job>& jobs);

class JobsFileText {
 public:
  // Before the list is shared (the list loaded at start): keeps every job's record as though it
  // had been written, so that the first write copies and writes only what changes after this,
  // not the whole list under the queue lock.
  void prime(const JobList& jobs);
  // Under the queue lock: notes the list as jobs.json is to hold it. A running job's stop that its
  // worker has not applied yet is applied: a job being removed is left out, a paused or canceled
  // one is written as the stop will leave it.
  void take(const JobQueue& q);
  // Off the lock: the text of what take() noted, as pieces to write one after the other. They stay
  // valid until the next build(). A throw keeps the records as they were.
  std::span<const std::string_view> build();
  // The text of the last build() (or of prime(): the list as primed), until the next build().
  std::span<const std::string_view> text() const { return pieces_; }
  // The newest version of the list that the last build() holds.
  std::uint64_t written_through() const { return newest_; }
  // How many jobs the last take() copied.
  std::size_t copied() const { return copied_; }
  // The size of each job's record as prime() wrote it, in list order.
  std::vector<std::uint32_t> primed_sizes() const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // One job's record, in block_ or added_; version 0 for a job written with a stop applied (never
  // reused).
  struct Record {
    std::uint64_t version;
    std::size_t at;
    std::uint32_t size;
    bool added;
  };
  // One job of the list that take() noted: its record, or its copy.
  struct Slot {
    std::uint64_t version;
    std::uint32_t record = kNone;
    std::uint32_t copy = kNone;
    StopReason stop = StopReason::none;
  };
  std::uint32_t find_record(std::uint64_t version, std::size_t& next) const;

  void build_block(std::vector<Record>& records, std::size_t used);
  void gather(const std::vector<Record>& records);

  std::string block_;            // "[...]": the records of the list as some earlier write had them
  std::string added_;            // records written since, back to back
  std::vector<Record> records_;  // the last write's records, in its order
  std::vector<std::string_view> pieces_;  // the last write's text
  std::uint64_t newest_ = 0;     // every version in records_ is at most this
  // From take() for build().
  std::vector<Slot> slots_;
  std::vector<Job> copies_;
  std::uint64_t taken_newest_ = 0;
  std::size_t copied_ = 0;
};

}  // namespace kivo::queue
