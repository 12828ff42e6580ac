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

const std::string& JobsFileText::build() {
  std::string out;
  // Room for the kept records and about 1 KiB a copied job (see jobs_json).
  out.reserve(text_.size() + copies_.size() * 1024 + 2);
  std::vector<Record> records;
  records.reserve(slots_.size());
  out += '[';
  for (const Slot& s : slots_) {
    if (!records.empty()) out += ',';
    const std::size_t at = out.size();
    if (s.record != kNone) {
      const Record& kept = records_[s.record];
      out.append(text_, kept.at, kept.size);
    } else {
      Job& job = copies_[s.copy];
      apply_stop(job, s.stop);
      json::append_record(out, job);
    }
    records.push_back({s.stop == StopReason::none ? s.version : 0, at, out.size() - at});
  }
  out += ']';
  text_ = std::move(out);
  records_ = std::move(records);
  newest_ = taken_newest_;
  copies_.clear();
  copies_.shrink_to_fit();  // the first write copies every job: keep none of that room
  return text_;
}

}  // namespace kivo::queue
