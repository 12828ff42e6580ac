#pragma once
// Running outside programs to their end: a timed run that collects all their output, and the
// command of a program that needs nothing set up. Every child is started by platform::os::spawn
// (argv only, own process group, no shell). Any thread; a run blocks its caller until it ends.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/os/process.h"

namespace kivo::programs {

// Everything a finished timed run printed, as valid UTF-8 (invalid bytes become U+FFFD).
struct ProbeOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;  // the exit code was 0
};

// What a run that could not start its program says, before the system's reason.
inline constexpr std::string_view kStartFailed = "Could not start the download engine: ";

// The command for any program that is not the engine: nothing configured yet.
platform::os::Command hidden_command(const std::filesystem::path& program);

// Why a timed run gave no output.
struct RunFailure {
  enum class Kind { not_started, timed_out };
  Kind kind;
  std::string reason;  // the system's text (not_started); empty for a time-out
};

// Runs `command` (its stdout and stderr are piped whatever it says) for at most `limit`. A run
// past the limit is killed with its whole process group. `on_start` learns the child's process id
// as soon as it runs (so a stop can kill it).
std::expected<ProbeOutput, RunFailure> run_to_end(const platform::os::Command& command,
                                                  std::chrono::milliseconds limit,
                                                  const std::function<void(std::uint32_t)>& on_start = {});

// run_to_end with the user-facing texts: kStartFailed and the system's reason, or the link
// analysis's time-out message.
std::expected<ProbeOutput, std::string> run_with_timeout(const platform::os::Command& command,
                                                         std::chrono::milliseconds limit,
                                                         const std::function<void(std::uint32_t)>& on_start = {});

// End the process groups of children of ours, politely where they were started so; see
// platform::os::kill_trees.
using platform::os::kill_tree;
using platform::os::kill_tree_at_once;
using platform::os::kill_trees;
using platform::os::kill_trees_and_wait;

}  // namespace kivo::programs
