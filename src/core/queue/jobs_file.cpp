#include "queue/jobs_file.h"

#include <string_view>
#include <utility>

#include "json/record.h"

namespace kivo::queue {

std::string jobs_json(const std::vector<Job>& jobs) {
  // Room for about 1 KiB a job, more than nearly any job takes, so the text is never moved while
  // it grows; what stays unused is never touched.
  std::string out;
  out.reserve(jobs.size() * 1024 + 2);
  out += '[';
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (i) out += ',';
    json::append_record(out, jobs[i]);
  }
  out += ']';
  return out;
}

// The jobs that stay in the list keep their order, so their records come in the same order as
// before: the search goes on from where the last one was found, and the whole walk reads
// records_ once. Only a version with no record (a job last written with a stop applied) reads on
// to the end.
std::uint32_t JobsFileText::find_record(std::uint64_t version, std::size_t& next) const {
  for (std::size_t r = next; r < records_.size(); ++r)
    if (records_[r].version == version) {
      next = r + 1;
      return static_cast<std::uint32_t>(r);
    }
  return kNone;
}

void JobsFileText::prime(const JobList& jobs) {
  block_.clear();
  added_.clear();
  records_.clear();
  block_.reserve(jobs.size() * 1024 + 2);  // see jobs_json
  records_.reserve(jobs.size());
  block_ += '[';
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (i) block_ += ',';
    const std::size_t at = block_.size();
    json::append_record(block_, jobs[i]);
    records_.push_back({jobs.version(i), at, static_cast<std::uint32_t>(block_.size() - at), false});
  }
  block_ += ']';
  newest_ = jobs.last_version();
  gather(records_);
}

std::vector<std::uint32_t> JobsFileText::primed_sizes() const {
  std::vector<std::uint32_t> sizes;
  sizes.reserve(records_.size());
  for (const Record& r : records_) sizes.push_back(r.size);
  return sizes;
}

void JobsFileText::take(const JobQueue& q) {
  slots_.clear();
  copies_.clear();
  // The stops that workers have not applied yet; few, and mostly none.
  std::vector<std::pair<std::string_view, StopReason>> stops;
  for (const auto& [id, entry] : q.running)
    if (const StopReason s = entry.stop->load(); s != StopReason::none) stops.emplace_back(id, s);

  const std::vector<std::uint64_t>& versions = q.jobs.versions();
  slots_.reserve(versions.size());
  std::size_t next = 0;
  std::size_t copies = 0;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    Slot s{.version = versions[i]};
    for (const auto& [id, stop] : stops)
      if (q.jobs[i].id == id) {
        s.stop = stop;
        break;
      }
    if (s.stop == StopReason::remove) continue;
    // A version newer than the last text has no record there: the job changed or came since.
    if (s.stop == StopReason::none && s.version <= newest_) s.record = find_record(s.version, next);
    if (s.record == kNone) {
      s.copy = static_cast<std::uint32_t>(i);  // the job's place for now, its copy's below
      ++copies;
    }
    slots_.push_back(s);
  }
  copies_.reserve(copies);
  for (Slot& s : slots_)
    if (s.copy != kNone) {
      copies_.push_back(q.jobs[s.copy]);
      s.copy = static_cast<std::uint32_t>(copies_.size() - 1);
    }
  copied_ = copies;
  taken_newest_ = q.jobs.last_version();
}

std::span<const std::string_view> JobsFileText::build() {
  if (copies_.size() > 16) added_.reserve(added_.size() + copies_.size() * 1024);  // see jobs_json
  std::vector<Record> records;
  records.reserve(slots_.size());
  std::size_t used = 0;
  for (const Slot& s : slots_) {
    Record r{};
    if (s.record != kNone) {
      r = records_[s.record];
    } else {
      Job& job = copies_[s.copy];
      apply_stop(job, s.stop);
      const std::size_t at = added_.size();
      json::append_record(added_, job);
      r = {0, at, static_cast<std::uint32_t>(added_.size() - at), true};
    }
    r.version = s.stop == StopReason::none ? s.version : 0;
    used += r.size;
    records.push_back(r);
  }
  const std::size_t held = block_.size() + added_.size();
  if (block_.empty() || held - used > used / 4 + (64u << 10)) build_block(records, used);
  records_ = std::move(records);
  newest_ = taken_newest_;
  copies_.clear();
  copies_.shrink_to_fit();  // a write that copied many jobs keeps none of that room
  gather(records_);
  return pieces_;
}

void JobsFileText::build_block(std::vector<Record>& records, std::size_t used) {
  std::string block;
  block.reserve(used + records.size() + 2);
  block += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) block += ',';
    Record& r = records[i];
    const std::size_t at = block.size();
    block.append(r.added ? added_ : block_, r.at, r.size);
    r.at = at;
    r.added = false;
  }
  block += ']';
  block_ = std::move(block);
  added_.clear();
  added_.shrink_to_fit();
}

// Records that lie side by side in the block, in the same order, go out as one piece with the
// commas between them.
void JobsFileText::gather(const std::vector<Record>& records) {
  pieces_.clear();
  pieces_.emplace_back("[");
  const char* run = nullptr;  // the run of block_ being gathered
  std::size_t run_end = 0;    // where it ends in block_
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (run && !r.added && r.at == run_end + 1) {
      run_end = r.at + r.size;
      continue;
    }
    if (run) pieces_.emplace_back(run, block_.data() + run_end - run);
    run = nullptr;
    if (i) pieces_.emplace_back(",");
    if (r.added) {
      pieces_.emplace_back(added_.data() + r.at, r.size);
    } else {
      run = block_.data() + r.at;
      run_end = r.at + r.size;
    }
  }
  if (run) pieces_.emplace_back(run, block_.data() + run_end - run);
  pieces_.emplace_back("]");
}

}  // namespace kivo::queue
