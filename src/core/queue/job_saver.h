#pragma once
// Writes the job list off the threads that change it. A change only marks the list changed; one
// saver thread writes it soon after: at once when the last write is more than `spacing` ago, else
// when `spacing` has passed since it, so a burst of changes costs one or two writes. Each write
// takes the newest state when it starts, so a newer state is never overwritten by an older one,
// and no two writes run at once. flush() writes a pending change now (the program's exit), and the
// destructor writes one before the thread ends. With a beat, the same thread also runs the beat's
// checks on a fixed beat of its own, whether or not it writes meanwhile (what is on disk may change
// under the program with no change of the list, also while a write waits for its spacing): the
// beat's own check, then those added since, in the order added; one wake-up for them all.
//
// Threads: mark_changed(), flush() and add_beat_check() from any thread; `write` and the checks run
// on the saver's thread only. Never destroy the saver, nor call flush() or add_beat_check(), from
// inside either.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "clock/ticker.h"

namespace kivo::queue {

// A check the saver's thread runs every `every`, between its writes.
struct SaverBeat {
  std::chrono::milliseconds every;
  std::function<void()> check;  // its failures are its own to swallow
};

class JobSaver {
 public:
  // `write` takes the newest state and writes it; its failures are its own to swallow.
  JobSaver(std::function<void()> write, std::chrono::milliseconds spacing = std::chrono::seconds(1),
           std::shared_ptr<clock::TickClock> clock = clock::steady_tick_clock(),
           std::optional<SaverBeat> beat = std::nullopt);
  // Writes a change still pending, then ends the thread.
  ~JobSaver();
  JobSaver(const JobSaver&) = delete;
  JobSaver& operator=(const JobSaver&) = delete;

  // The list changed: it is written within `spacing`. Never waits for a write.
  void mark_changed();
  // Returns once every change marked before the call is written.
  void flush();
  // Runs `check` at every beat from the next one on, after the checks before it (its failures are
  // its own to swallow). Without a beat it never runs.
  void add_beat_check(std::function<void()> check);

 private:
  void loop(std::stop_token stop);
  // One beat: its own check, then the added ones.
  void run_checks();

  const std::function<void()> write_;
  const std::chrono::milliseconds spacing_;
  const std::shared_ptr<clock::TickClock> clock_;
  const std::optional<SaverBeat> beat_;

  std::mutex mutex_;
  std::condition_variable_any changed_cv_;  // the saver waits on it
  std::condition_variable_any written_cv_;  // flush() waits on it
  std::uint64_t marked_ = 0;                // changes marked so far; under mutex_
  std::uint64_t written_ = 0;               // marked_ as the last write that ended began; under mutex_
  std::uint64_t flush_to_ = 0;              // a flush waits for this many; under mutex_
  std::optional<clock::TickClock::time_point> last_write_;  // when the last write ended; under mutex_

  std::mutex checks_mutex_;  // held while the added checks run
  std::vector<std::function<void()>> added_checks_;  // under checks_mutex_

  std::jthread thread_;  // last: it starts once everything above exists
};

}  // namespace kivo::queue
