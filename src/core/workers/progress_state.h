#pragma once
// A run's progress as its child's output lines tell it: the engine's marker lines, aria2c's
// one-line readout, error lines and the rest. Pure values and functions, no threads or locks: the
// output tracker feeds the lines in and merges the state into the queue's job. Any thread (each
// run's state belongs to its worker).
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "queue/job.h"

namespace kivo::workers {

// Which program does the download, and so how its output and result are read.
enum class Branch : std::uint8_t { engine, hosted_file, torrent };

// How many unmatched lines are kept for the failure message.
inline constexpr std::size_t kRecentLines = 20;

struct ProgressState {
  std::string stage;
  std::string title;
  std::string thumbnail;
  std::string site;
  std::optional<std::string> file;   // the engine's final path, as it printed it
  std::optional<std::string> error;  // the last error reported
  std::deque<std::string> recent;    // unmatched lines, oldest first
  std::uint32_t streams = 0;         // media streams the engine downloads for the job
  std::uint32_t finished_streams = 0;
  std::uint64_t finished_bytes = 0;  // sizes of the streams already finished
  std::uint64_t expected_size = 0;   // the size announced before the download
  std::uint64_t current_downloaded = 0;
  std::uint64_t current_total = 0;
  double speed = 0;                  // bytes per second
  std::int64_t eta = 0;              // seconds; -1 for no estimate
  double progress = 0;               // percent
  // The progress is the one the job had when this run began (a resumed download): kept until the
  // transfer knows its own size, whose bytes then tell how much of the part was kept.
  bool carried = false;
  double duration = 0;               // seconds
  std::optional<queue::JobStatus> phase;  // running or processing, once a line set it

  // What the job shows as downloaded and total bytes.
  std::uint64_t downloaded() const;
  std::uint64_t total() const;
};

// The state a run starts with: one stream and the resolver's size for hosted files and torrents,
// and the progress the job already shows (a download that goes on from its part starts there).
ProgressState initial_state(Branch branch, std::uint64_t expected_size, double progress = 0);

// What a line asks of the queue: merge the state into the job, and whether to emit at once (a
// title line, or a line that changed the phase) rather than after the throttle.
struct LineEffect {
  bool merge = false;
  bool emit_now = false;
  bool operator==(const LineEffect&) const = default;
};

// Applies one trimmed, non-empty output line to the state.
LineEffect handle_line(ProgressState& s, const queue::Job& job, Branch branch, std::string_view line);

// Stores the current stream's values, sets the phase running and picks the stage text.
void download_stage_label(ProgressState& s, const queue::Job& job, std::uint64_t downloaded, std::uint64_t total,
                          double speed, std::int64_t eta);

// Progress from the byte counts, capped at 99.5 and never lowered below what it was (a progress
// carried over from before the run only until the transfer knows its size).
void recompute_progress(ProgressState& s);

// One aria2c summary line such as "[#2089b0 12MiB/140MiB(8%) CN:16 DL:3.2MiB ETA:1m36s]".
struct Readout {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  double speed = 0;
  std::int64_t eta = -1;
  bool operator==(const Readout&) const = default;
};
// The readout of a line starting with "[#"; nothing when it is not a complete one.
std::optional<Readout> parse_readout(std::string_view line);
// aria2c's time left ("1m36s", "2h", "45s") in seconds; -1 when it does not read.
std::int64_t parse_readout_eta(std::string_view text);

// How a run's error tells of aria2c's request refused with HTTP `status` ("aria2c: 22 The server
// refused the download (HTTP 403 Forbidden).").
std::string aria2c_refusal(long status);

// Writes the state into the queue's job (title, thumbnail, site and duration only where the job
// has none of its own; the phase and stage when set; the byte counts, speed and eta always).
void merge_state(queue::Job& job, const ProgressState& s);

}  // namespace kivo::workers
