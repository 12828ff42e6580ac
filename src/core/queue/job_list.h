#pragma once
// The queue's job list. Anyone may read its jobs; a job in it is changed only through edit() or
// edit_if(), and each of those stamps the job with a new version. Adding stamps the new jobs;
// removing keeps the stamps of the jobs that move up. So a job's version names one state of it,
// and the jobs.json writer (jobs_file.h) writes again only the jobs whose version it has not
// written yet, without comparing any job. A change undone (list_change.h) gives a job back an
// earlier state together with that state's version. The ids of the jobs taken out are kept until
// the journal (jobs_journal.h) takes them. Guarded by the queue lock like the rest of JobQueue.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "queue/job.h"

namespace kivo::queue {

class JobList {
 public:
  using const_iterator = std::vector<Job>::const_iterator;

  JobList() = default;
  // A list stands for one run of versions: it is never copied, and replace_all() goes on counting.
  JobList(const JobList&) = delete;
  JobList& operator=(const JobList&) = delete;

  std::size_t size() const { return jobs_.size(); }
  bool empty() const { return jobs_.empty(); }
  const Job& operator[](std::size_t i) const { return jobs_[i]; }
  const_iterator begin() const { return jobs_.begin(); }
  const_iterator end() const { return jobs_.end(); }
  const std::vector<Job>& all() const { return jobs_; }
  // Where the first job with this id is; size() when there is none.
  std::size_t find(std::string_view id) const {
    for (std::size_t i = 0; i < jobs_.size(); ++i)
      if (jobs_[i].id == id) return i;
    return jobs_.size();
  }
  // The state the job at i is in; versions are never 0 and never given twice.
  std::uint64_t version(std::size_t i) const { return versions_[i]; }
  const std::vector<std::uint64_t>& versions() const { return versions_; }
  // The newest version given so far.
  std::uint64_t last_version() const { return last_version_; }

  // The job at i, to be changed (under the same lock, before anything else changes the list).
  Job& edit(std::size_t i) {
    versions_[i] = ++last_version_;
    return jobs_[i];
  }
  // Marks the job at i as changed without changing it (a stop asked of its worker).
  void touch(std::size_t i) { versions_[i] = ++last_version_; }
  // A version of its own for something that is not a job's state (a job taken out).
  std::uint64_t stamp() { return ++last_version_; }
  // Versions from now on are above `v` (those of a journal written by an earlier run).
  void skip_versions_to(std::uint64_t v) {
    if (v > last_version_) last_version_ = v;
  }
  // The ids of the jobs taken out since the last call.
  std::vector<std::string> take_removed() { return std::exchange(removed_, {}); }
  // Ids that take_removed() gave and the journal could not take: kept for the next call.
  void keep_removed(std::vector<std::string> ids) {
    removed_.insert(removed_.begin(), std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
  }

  // Changes every job that `pick` picks.
  template <class Pick, class Change>
  void edit_if(Pick&& pick, Change&& change) {
    for (std::size_t i = 0; i < jobs_.size(); ++i)
      if (pick(std::as_const(jobs_[i]))) change(edit(i));
  }

  void push_back(Job j) {
    jobs_.push_back(std::move(j));
    versions_.push_back(++last_version_);
  }
  void insert(std::size_t at, Job j) {
    jobs_.insert(jobs_.begin() + static_cast<std::ptrdiff_t>(at), std::move(j));
    versions_.insert(versions_.begin() + static_cast<std::ptrdiff_t>(at), ++last_version_);
  }
  void append(std::vector<Job> more) {
    jobs_.insert(jobs_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    for (std::size_t i = 0; i < more.size(); ++i) versions_.push_back(++last_version_);
  }
  void replace_all(std::vector<Job> jobs) {
    jobs_ = std::move(jobs);
    versions_.resize(jobs_.size());
    for (auto& v : versions_) v = ++last_version_;
  }
  // Takes the job at i out of the list.
  Job take(std::size_t i) {
    Job taken = std::move(jobs_[i]);
    removed_.push_back(taken.id);
    jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
    versions_.erase(versions_.begin() + static_cast<std::ptrdiff_t>(i));
    return taken;
  }
  // Removes every job that `pick` picks; the others keep their order and versions.
  template <class Pick>
  void erase_if(Pick&& pick) {
    erase_picked(pick, true);
  }

  // Undoing a change: the job at i as it was, with the version it had then.
  void restore(std::size_t i, Job j, std::uint64_t version) {
    jobs_[i] = std::move(j);
    versions_[i] = version;
  }
  // Undoing a stop asked of the job at i (touch): its version as it was.
  void restore_version(std::size_t i, std::uint64_t version) { versions_[i] = version; }
  // Undoing a removal: the job back at `at` (or at the end, if the list has grown shorter since),
  // with its version.
  void put_back(std::size_t at, Job j, std::uint64_t version) {
    at = std::min(at, jobs_.size());
    jobs_.insert(jobs_.begin() + static_cast<std::ptrdiff_t>(at), std::move(j));
    versions_.insert(versions_.begin() + static_cast<std::ptrdiff_t>(at), version);
  }
  // Undoing an add: the jobs picked go as though they had never come (no removal is noted).
  template <class Pick>
  void drop_if(Pick&& pick) {
    erase_picked(pick, false);
  }

 private:
  template <class Pick>
  void erase_picked(Pick& pick, bool note) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      if (pick(std::as_const(jobs_[i]))) {
        if (note) removed_.push_back(jobs_[i].id);
        continue;
      }
      if (kept != i) {
        jobs_[kept] = std::move(jobs_[i]);
        versions_[kept] = versions_[i];
      }
      ++kept;
    }
    jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(kept), jobs_.end());
    versions_.resize(kept);
  }

  std::vector<Job> jobs_;                 // in the order added
  std::vector<std::uint64_t> versions_;   // one a job, beside it, so that a walk over them stays small
  std::uint64_t last_version_ = 0;
  std::vector<std::string> removed_;      // ids taken out, for the journal
};

}  // namespace kivo::queue
