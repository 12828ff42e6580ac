#include "queue/job_saver.h"

#include <algorithm>

namespace kivo::queue {

JobSaver::JobSaver(std::function<void()> write, std::chrono::milliseconds spacing,
                   std::shared_ptr<clock::TickClock> clock, std::optional<SaverBeat> beat)
    : write_(std::move(write)),
      spacing_(spacing),
      clock_(std::move(clock)),
      beat_(std::move(beat)),
      thread_([this](std::stop_token stop) { loop(std::move(stop)); }) {}

// The thread (the last member) is stopped and joined first; the loop writes what is pending.
JobSaver::~JobSaver() = default;

void JobSaver::mark_changed() {
  {
    std::lock_guard lock(mutex_);
    ++marked_;
  }
  changed_cv_.notify_one();
}

void JobSaver::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = marked_;
  if (written_ >= target) return;
  flush_to_ = std::max(flush_to_, target);
  changed_cv_.notify_one();
  written_cv_.wait(lock, [&] { return written_ >= target; });
}

void JobSaver::run_checks() {
  // Nothing may escape the thread, nor one check stop the others: the next beat checks again.
  const auto run = [](const std::function<void()>& check) {
    try {
      check();
    } catch (...) {
    }
  };
  run(beat_->check);
  std::lock_guard lock(checks_mutex_);
  for (const auto& check : added_checks_) run(check);
}

void JobSaver::add_beat_check(std::function<void()> check) {
  std::lock_guard lock(checks_mutex_);
  added_checks_.push_back(std::move(check));
}

void JobSaver::loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  using time_point = clock::TickClock::time_point;
  // The beat keeps its own time, whatever the writes do: a write that waits for its spacing must
  // not hold back a check (what is on disk may have changed meanwhile).
  std::optional<time_point> next_beat;
  if (beat_) next_beat = clock_->now() + beat_->every;
  for (;;) {
    const bool pending = marked_ > written_;
    if (!pending && stop.stop_requested()) return;  // stopped with nothing pending
    const time_point now = clock_->now();
    // Spaced from the last write, unless a flush or the end wants it now.
    const bool write_due = pending && (!last_write_ || now >= *last_write_ + spacing_ ||
                                       flush_to_ > written_ || stop.stop_requested());
    if (write_due) {
      const std::uint64_t taking = marked_;
      lock.unlock();
      try {
        write_();
      } catch (...) {
        // Nothing may escape the thread: the next change writes again.
      }
      lock.lock();
      written_ = taking;
      last_write_ = clock_->now();
      written_cv_.notify_all();
      continue;
    }
    if (next_beat && now >= *next_beat) {
      lock.unlock();
      run_checks();
      lock.lock();
      // The next beat on the same grid; one that a long check or write made pass comes a beat on.
      *next_beat += beat_->every;
      if (const time_point after = clock_->now(); *next_beat <= after) next_beat = after + beat_->every;
      continue;
    }
    // Until the next beat, the spaced write, or a change, a flush or the end that alters either.
    std::optional<time_point> due = next_beat;
    if (pending && (!due || *last_write_ + spacing_ < *due)) due = *last_write_ + spacing_;
    const std::uint64_t seen_marked = marked_, seen_flush = flush_to_;
    const auto woken = [&] { return marked_ != seen_marked || flush_to_ != seen_flush; };
    if (due) {
      clock_->wait_until(lock, changed_cv_, stop, *due, woken);
    } else {
      changed_cv_.wait(lock, stop, woken);
    }
  }
}

}  // namespace kivo::queue
