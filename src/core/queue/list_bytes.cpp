#include "queue/list_bytes.h"

#include "fs/state_file.h"
#include "json/record.h"

namespace kivo::queue {

// Room above the limit for what downloads add to their own jobs, which is never refused, and for
// a list replayed from a journal that filled up while jobs.json could not take the list.
static_assert(kJobsListLimit + (32u << 20) <= fs::kJobsFileLimit);

void ListBytes::prime(const JobList& jobs, std::span<const std::uint32_t> record_sizes) {
  sizes_.clear();
  sizes_.reserve(jobs.size());
  records_ = 0;
  for (std::size_t i = 0; i < jobs.size() && i < record_sizes.size(); ++i) {
    sizes_.try_emplace(jobs[i].id, record_sizes[i]);
    records_ += record_sizes[i];
  }
}

std::size_t ListBytes::take(std::span<const JournalRecord> records) {
  before_.clear();
  for (const JournalRecord& r : records) {
    std::uint32_t size = 0;
    if (r.job) {
      scratch_.clear();
      json::append_record(scratch_, *r.job);
      size = static_cast<std::uint32_t>(scratch_.size());
    }
    auto it = sizes_.find(r.id);
    const std::uint32_t was = it == sizes_.end() ? 0 : it->second;
    before_.emplace_back(r.id, was);
    records_ = records_ - was + size;
    if (!r.job) {
      if (it != sizes_.end()) sizes_.erase(it);
    } else if (it != sizes_.end()) {
      it->second = size;
    } else {
      sizes_.emplace(r.id, size);
    }
  }
  return bytes();
}

void ListBytes::undo() {
  // Backwards, so that an id changed twice ends as it was first.
  for (auto it = before_.rbegin(); it != before_.rend(); ++it) {
    auto& [id, was] = *it;
    auto at = sizes_.find(id);
    records_ = records_ - (at == sizes_.end() ? 0 : at->second) + was;
    if (was == 0) {
      if (at != sizes_.end()) sizes_.erase(at);
    } else if (at != sizes_.end()) {
      at->second = was;
    } else {
      sizes_.emplace(std::move(id), was);
    }
  }
  before_.clear();
}

}  // namespace kivo::queue
