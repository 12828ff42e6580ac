#pragma once
// One change of the job list as a command makes it; change_jobs (download_manager.h) makes it,
// writes it and announces it. The change is made under the queue lock through a ListChange, which
// keeps what an undo needs: every job changed or taken out as it was, with its version, and the
// jobs added. A stop asked of a job with a worker is only noted: the worker is told (its flag set,
// its children killed) once the change is written, so that it never acts on a change that may
// yet be undone. Once written, the change is announced in the order it was made: "job" for each
// job changed or added, "job-removed" for each job taken out.
//
// Threads: the change fills it under the queue lock; the undo, the stops and the announcements
// are then used by the thread that made it (undo and ask_stops under the queue lock again).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queue/job.h"
#include "queue/job_queue.h"

namespace kivo::queue {

class ListChange {
 public:
  // Begins a change of `q`; `q` is used until the change is finished.
  explicit ListChange(JobQueue& q) : q_(&q), before_(q.jobs.last_version()) {}
  ListChange(const ListChange&) = delete;
  ListChange& operator=(const ListChange&) = delete;

  // --- For the change, under the queue lock ---
  const JobList& jobs() const { return q_->jobs; }
  // Where the job with this id is; jobs().size() when there is none.
  std::size_t find(std::string_view id) const { return q_->jobs.find(id); }
  // The job at i, to be changed.
  Job& edit(std::size_t i);
  // Takes the job at i out of the list.
  void take(std::size_t i);
  // Takes out every job that `pick` picks; the others keep their order.
  void take_if(const std::function<bool(const Job&)>& pick);
  // Adds new jobs at the end of the list.
  void append(std::vector<Job> jobs);
  // Asks the worker of the job with this id to stop: the job is written as the stop will leave it,
  // and a remove takes it out of the list at once. A stop weaker than one already asked (pause <
  // cancel < remove) asks nothing. False when the job has no worker (nothing is asked then).
  bool stop(std::string_view id, StopReason reason);
  // The stop last asked of the worker of the job with this id, by this change or before it (none
  // while it was asked nothing); nothing when the job has no worker.
  std::optional<StopReason> worker_stop(std::string_view id) const;
  // Something to do once the change is written, before it is announced (the files that go with a
  // job). Never done when the change is undone.
  void then(std::function<void()> effect) { effects_.push_back(std::move(effect)); }

  // --- For change_jobs ---
  // Ends the change (still under the lock): the copies to announce are taken.
  void finish();
  // Whether the change did anything that an undo would have to take back.
  bool empty() const { return ops_.empty(); }
  // Whether it added jobs.
  bool adds() const { return adds_; }
  const std::vector<PendingStop>& stops() const { return stops_; }
  // Under the queue lock, once the journal has the change: sets the stops' flags (never to a
  // weaker stop), and gives the children to kill. A worker that let go of its job meanwhile is not
  // asked any more.
  std::vector<std::uint32_t> ask_stops(JobQueue& q);
  // Under the queue lock, when the journal could not take the change: the list as it was before.
  // A job that someone else changed since (a worker) keeps that change; one removed while its run
  // went on, whose run has ended since, comes back paused. `removals` are the ids of the removal
  // records the failed write held: those not of this change are kept for the next one.
  void undo(JobQueue& q, std::vector<std::string> removals);
  // Off the lock, once written: the effects, then the announcements.
  template <class Emit, class EmitRemoved>
  void announce(Emit&& emit, EmitRemoved&& emit_removed) {
    for (auto& effect : effects_) effect();
    for (const Told& t : told_) {
      if (t.job) emit(*t.job);
      else emit_removed(t.id);
    }
  }

 private:
  struct Op {
    enum Kind : std::uint8_t { edited, taken, added, touched } kind;
    std::size_t at;           // the job's place when the change reached it
    std::string id;
    std::uint64_t version;    // the job's version before the change
    std::uint64_t after = 0;  // edited, touched: the version the change left it with
    // edited: the job as it was; taken: the job. Apart, so that the many ops of a large add
    // (which hold none) stay small.
    std::unique_ptr<Job> job;
    std::uint32_t group = 0;  // taken by one take_if: the same number (put back in list order)
  };
  struct Told {
    std::string id;
    std::optional<Job> job;  // none: "job-removed"
  };
  // Where the job of `op` is now: at its place unless the list moved, else by id; size() if gone.
  static std::size_t locate(const JobList& jobs, const Op& op);

  JobQueue* q_;
  const std::uint64_t before_;  // versions above it were given by this change
  std::vector<Op> ops_;         // in the order made
  std::vector<PendingStop> stops_;
  std::vector<std::function<void()>> effects_;
  std::vector<Told> told_;
  std::uint32_t groups_ = 0;
  bool adds_ = false;
};

}  // namespace kivo::queue
