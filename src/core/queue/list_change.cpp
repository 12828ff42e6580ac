#include "queue/list_change.h"

#include <algorithm>
#include <unordered_set>

namespace kivo::queue {

Job& ListChange::edit(std::size_t i) {
  // A job this change has already changed or added keeps the state from before the change.
  if (q_->jobs.version(i) <= before_)
    ops_.push_back({Op::edited, i, q_->jobs[i].id, q_->jobs.version(i), 0, std::make_unique<Job>(q_->jobs[i])});
  return q_->jobs.edit(i);
}

void ListChange::take(std::size_t i) {
  const std::uint64_t version = q_->jobs.version(i);
  Job taken = q_->jobs.take(i);
  std::string id = taken.id;
  ops_.push_back({Op::taken, i, std::move(id), version, 0, std::make_unique<Job>(std::move(taken))});
}

void ListChange::take_if(const std::function<bool(const Job&)>& pick) {
  const std::uint32_t group = ++groups_;
  const JobList& jobs = q_->jobs;
  // The versions are read before the list moves; the jobs are copied as they are picked.
  std::vector<std::uint64_t> versions = jobs.versions();
  std::size_t at = 0;
  q_->jobs.erase_if([&](const Job& j) {
    const std::size_t i = at++;
    if (!pick(j)) return false;
    ops_.push_back({Op::taken, i, j.id, versions[i], 0, std::make_unique<Job>(j), group});
    return true;
  });
}

void ListChange::append(std::vector<Job> jobs) {
  std::size_t at = q_->jobs.size();
  ops_.reserve(ops_.size() + jobs.size());
  for (const Job& j : jobs) ops_.push_back({Op::added, at++, j.id, 0});
  adds_ = adds_ || !jobs.empty();
  q_->jobs.append(std::move(jobs));
}

bool ListChange::stop(std::string_view id, StopReason reason) {
  auto it = q_->running.find(std::string(id));
  if (it == q_->running.end()) return false;
  // A later, weaker stop leaves a cancel or a remove as it was asked.
  if (*worker_stop(id) > reason) return true;
  std::optional<Job> removed;
  const std::size_t at = q_->jobs.find(id);
  if (at != q_->jobs.size() && reason == StopReason::remove) {
    // Out of the list at once, while the run ends: no command reaches the job any more, and the
    // page drops it. The run's end deletes its temporary data (settle_run).
    removed = q_->jobs[at];
    take(at);
  } else if (at != q_->jobs.size()) {
    // Touched, so that the journal writes the job as the stop will leave it.
    if (q_->jobs.version(at) <= before_) ops_.push_back({Op::touched, at, std::string(id), q_->jobs.version(at)});
    q_->jobs.touch(at);
  }
  stops_.push_back({std::string(id), reason, it->second.stop, std::move(removed)});
  return true;
}

std::optional<StopReason> ListChange::worker_stop(std::string_view id) const {
  auto it = q_->running.find(std::string(id));
  if (it == q_->running.end()) return std::nullopt;
  for (auto s = stops_.rbegin(); s != stops_.rend(); ++s)
    if (s->id == id && s->flag == it->second.stop) return s->reason;
  return it->second.stop->load();
}

std::size_t ListChange::locate(const JobList& jobs, const Op& op) {
  if (op.at < jobs.size() && jobs[op.at].id == op.id) return op.at;
  return jobs.find(op.id);
}

void ListChange::finish() {
  const JobList& jobs = q_->jobs;
  told_.reserve(ops_.size());
  for (Op& op : ops_) {
    switch (op.kind) {
      case Op::edited:
      case Op::added:
      case Op::touched: {
        const std::size_t at = locate(jobs, op);
        if (at == jobs.size()) break;  // taken out later in the same change
        op.at = at;
        op.after = jobs.version(at);
        if (op.kind != Op::touched) told_.push_back({op.id, jobs[at]});
        break;
      }
      case Op::taken:
        told_.push_back({op.id, std::nullopt});
        break;
    }
  }
  q_ = nullptr;
}

std::vector<std::uint32_t> ListChange::ask_stops(JobQueue& q) {
  std::vector<std::uint32_t> children;
  for (PendingStop& s : stops_) {
    auto it = q.running.find(s.id);
    if (it == q.running.end() || it->second.stop != s.flag) continue;
    raise_stop(*it->second.stop, s.reason);
    if (s.removed) it->second.removed = std::move(s.removed);
    children.insert(children.end(), it->second.children.begin(), it->second.children.end());
  }
  return children;
}

void ListChange::undo(JobQueue& q, std::vector<std::string> removals) {
  JobList& jobs = q.jobs;
  std::unordered_set<std::string_view> added;
  for (const Op& op : ops_)
    if (op.kind == Op::added) added.insert(op.id);
  // Added jobs lie at the end, after every place the other steps name.
  if (!added.empty()) jobs.drop_if([&](const Job& j) { return added.contains(j.id); });
  // A job removed while its run went on, whose run has ended since (and its outcome with it):
  // it comes back as a pause leaves it.
  std::unordered_set<std::string_view> run_ended;
  for (const PendingStop& s : stops_)
    if (auto it = q.running.find(s.id); s.removed && (it == q.running.end() || it->second.stop != s.flag))
      run_ended.insert(s.id);
  // The rest backwards, so that each job goes back to the place it had; the jobs one take_if took
  // go back in list order, the first first.
  std::unordered_set<std::string_view> mine;
  for (std::size_t k = ops_.size(); k-- > 0;) {
    Op& op = ops_[k];
    mine.insert(op.id);
    switch (op.kind) {
      case Op::added:
        break;
      case Op::edited:
      case Op::touched: {
        const std::size_t at = locate(jobs, op);
        // A job changed again since (a worker's progress) keeps that newer state.
        if (at == jobs.size() || jobs.version(at) != op.after) break;
        if (op.kind == Op::edited) jobs.restore(at, std::move(*op.job), op.version);
        else jobs.restore_version(at, op.version);
        break;
      }
      case Op::taken: {
        std::size_t first = k;
        while (op.group && first > 0 && ops_[first - 1].kind == Op::taken && ops_[first - 1].group == op.group) --first;
        for (std::size_t g = first; g <= k; ++g) {
          mine.insert(ops_[g].id);
          if (run_ended.contains(ops_[g].id)) apply_stop(*ops_[g].job, StopReason::pause);
          jobs.put_back(ops_[g].at, std::move(*ops_[g].job), ops_[g].version);
        }
        k = first;
        break;
      }
    }
  }
  for (const PendingStop& s : stops_) mine.insert(s.id);
  std::erase_if(removals, [&](const std::string& id) { return mine.contains(id); });
  if (!removals.empty()) jobs.keep_removed(std::move(removals));
  told_.clear();
  effects_.clear();
}

}  // namespace kivo::queue
