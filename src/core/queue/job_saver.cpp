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

void JobSaver::loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const auto beat_after = [&](clock::TickClock::time_point t) { return beat_ ? t + beat_->every : t; };
  auto next_beat = beat_after(clock_->now());
  for (;;) {
    const auto pending = [&] { return marked_ > written_; };
    if (beat_) {
      clock_->wait_until(lock, changed_cv_, stop, next_beat, pending);
    } else {
      changed_cv_.wait(lock, stop, pending);
    }
    if (marked_ == written_) {
      if (stop.stop_requested()) return;  // stopped with nothing pending
      if (!beat_ || clock_->now() < next_beat) continue;
      lock.unlock();
      try {
        beat_->check();
      } catch (...) {
        // Nothing may escape the thread: the next beat checks again.
      }
      lock.lock();
      next_beat = beat_after(clock_->now());
      continue;
    }
    // Spaced from the last write, unless a flush or the end wants it now.
    if (last_write_ && !stop.stop_requested())
      clock_->wait_until(lock, changed_cv_, stop, *last_write_ + spacing_, [&] { return flush_to_ > written_; });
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
    next_beat = beat_after(*last_write_);
    written_cv_.notify_all();
  }
}

}  // namespace kivo::queue
