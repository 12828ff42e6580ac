/*
 * Starts a child with both streams piped, drains them on two threads and polls for its exit every
 * 100 ms until it ends or passes its limit. run_to_end reports whether the child reached an exit.
 * run_with_timeout turns its failures into texts for the user. Output is handed back only after
 * both readers have joined.
 */
#include "programs/runner.h"

#include <system_error>
#include <thread>
#include <vector>

#include "text/unicode.h"

namespace kivo::programs {
namespace os = platform::os;

namespace {

constexpr std::string_view kTimedOut = "This link took too long to read. Please try again.";
constexpr std::chrono::milliseconds kPollInterval{100};

// Drains one pipe while the child runs, so a child writing more than a pipe holds never stalls.
void drain(os::UniqueFd fd, std::string* sink) {
  try {
    *sink = os::read_all(std::move(fd));
  } catch (...) {
    sink->clear();  // out of memory: the run goes on with nothing from this stream
  }
}

}  // namespace

os::Command hidden_command(const std::filesystem::path& program) {
  os::Command command;
  command.program = program;
  return command;
}

std::expected<ProbeOutput, RunFailure> run_to_end(const os::Command& command, std::chrono::milliseconds limit,
                                                  const std::function<void(std::uint32_t)>& on_start) {
  // A copy, so the caller's command keeps its own output settings.
  os::Command piped = command;
  piped.stdout_to = os::Output::pipe;
  piped.stderr_to = os::Output::pipe;
  auto child = os::spawn(piped);
  if (!child) return std::unexpected(RunFailure{RunFailure::Kind::not_started, child.error()});
  if (on_start) on_start(child->pid());

  std::string out, err;
  std::vector<std::thread> readers;
  try {
    readers.emplace_back(drain, child->take_stdout(), &out);
    readers.emplace_back(drain, child->take_stderr(), &err);
  } catch (const std::system_error& e) {
    // A reader thread could not be made: the child is killed and reaped, and any reader already
    // running is joined, because destroying a joinable std::thread ends the program.
    os::kill_tree(child->pid());
    (void)child->wait();
    for (auto& reader : readers) reader.join();
    return std::unexpected(RunFailure{RunFailure::Kind::not_started, e.what()});
  }

  const auto start = std::chrono::steady_clock::now();
  bool finished = false, success = false;
  for (;;) {
    auto status = child->try_wait();
    if (!status) break;  // the system cannot tell: counts as a time-out, without a kill
    if (*status) {
      finished = true;
      success = **status == 0;
      break;
    }
    // The limit is checked after try_wait, so a child that exits on the last poll still counts as
    // finished. The limit can be overrun by up to one poll interval.
    if (std::chrono::steady_clock::now() - start > limit) {
      os::kill_tree(child->pid());
      (void)child->wait();
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Joining before return keeps the readers from writing into out and err after they leave scope.
  for (auto& reader : readers) reader.join();

  // A killed child, or one whose status could not be read, gives timed_out even though its output
  // was collected.
  if (!finished) return std::unexpected(RunFailure{RunFailure::Kind::timed_out, {}});
  return ProbeOutput{text::to_valid_utf8(out), text::to_valid_utf8(err), success};
}

std::expected<ProbeOutput, std::string> run_with_timeout(const os::Command& command, std::chrono::milliseconds limit,
                                                         const std::function<void(std::uint32_t)>& on_start) {
  auto run = run_to_end(command, limit, on_start);
  if (run) return std::move(*run);
  if (run.error().kind == RunFailure::Kind::not_started)
    return std::unexpected(std::string(kStartFailed) + run.error().reason);
  return std::unexpected(std::string(kTimedOut));
}

}  // namespace kivo::programs
