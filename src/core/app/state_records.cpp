#include "app/state_records.h"

#include <vector>

#include "json/write.h"

namespace kivo::app {

std::vector<std::uint64_t> StateRecords::update(const std::shared_ptr<queue::DownloadManager>& m,
                                                std::size_t& total) {
  // Versions count within one manager's list only.
  if (manager_.lock() != m) {
    records_.clear();
    manager_ = m;
  }
  constexpr std::uint32_t kKept = UINT32_MAX;
  struct Slot {
    std::uint64_t version;
    std::uint32_t copy;  // kKept: its record is kept from an earlier call
  };
  std::vector<Slot> slots;
  std::vector<queue::Job> copies;
  // The lock is held for a walk over the versions and the copies of the changed jobs only; the
  // records are read here by this thread alone, so they need no lock of their own.
  m->with_jobs([&](const queue::JobQueue& q) {
    const auto& versions = q.jobs.versions();
    slots.reserve(versions.size());
    for (std::size_t i = 0; i < versions.size(); ++i) {
      if (records_.contains(versions[i])) {
        slots.push_back({versions[i], kKept});
      } else {
        slots.push_back({versions[i], static_cast<std::uint32_t>(copies.size())});
        copies.push_back(q.jobs[i]);
      }
    }
  });
  const std::uint64_t call = ++calls_;
  total = 2 + (slots.empty() ? 0 : slots.size() - 1);
  std::vector<std::uint64_t> versions;
  versions.reserve(slots.size());
  for (const Slot& slot : slots) {
    Record& record = records_[slot.version];
    if (slot.copy != kKept) {
      record.text.clear();
      json::append_record_sorted(record.text, copies[slot.copy]);
      json::make_ascii(record.text);
    }
    record.call = call;
    total += record.text.size();
    versions.push_back(slot.version);
  }
  // Records of jobs changed or taken out since are dropped.
  if (records_.size() > slots.size()) std::erase_if(records_, [call](const auto& r) { return r.second.call != call; });
  return versions;
}

void StateRecords::append_jobs(const std::shared_ptr<queue::DownloadManager>& m, std::string& out,
                               std::size_t room) {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  const auto versions = update(m, total);
  out.reserve(out.size() + total + room);
  out += '[';
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (i) out += ',';
    out += records_.find(versions[i])->second.text;
  }
  out += ']';
}

void StateRecords::prepare(const std::shared_ptr<queue::DownloadManager>& m) {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  (void)update(m, total);
}

}  // namespace kivo::app
