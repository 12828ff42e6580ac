/*
 * Builds the commands for the outside programs and runs one under a time limit. run_with_timeout
 * copies the command with both streams piped, spawns it and reports its process id. It then starts
 * two reader threads that fill the stdout and stderr strings while the calling thread polls the
 * child. A child that ends gives its output as valid UTF-8 with its exit result. One past the
 * limit is killed with its children and reaped, and its readers are joined before the time-out
 * text is returned.
 */
#include "workers/runner.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "text/unicode.h"

namespace kivo::workers {
namespace os = platform::os;

namespace {

constexpr std::string_view kStartFailed = "Could not start the download engine: ";
constexpr std::string_view kTimedOut = "This link took too long to read. Please try again.";
// An ended child or an expired limit is noticed at most about this long after it happens.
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

std::optional<std::string> engine_search_path(const std::filesystem::path& tools_dir, const char* inherited) {
  std::string path = tools_dir.string();
  // A ':' would split the folder into two PATH entries, so the caller keeps the inherited PATH
  // instead.
  if (path.find(':') != std::string::npos) return std::nullopt;
  // Example: tools_dir "/opt/t" with inherited "/usr/bin" gives "/opt/t:/usr/bin"; an unset or
  // empty inherited gives just "/opt/t".
  if (inherited && *inherited) {
    path += ':';
    path += inherited;
  }
  return path;
}

os::Command ytdlp_command(const std::filesystem::path& tools_dir, const std::filesystem::path& engine,
                          std::vector<std::string> args) {
  os::Command command = hidden_command(engine);
  // PATH is set only when the tools folder can stand as an entry of its own.
  if (auto path = engine_search_path(tools_dir, std::getenv("PATH"))) command.env["PATH"] = std::move(*path);
  command.env["PYTHONIOENCODING"] = "utf-8";
  command.args = std::move(args);
  command.stdout_to = os::Output::pipe;
  command.stderr_to = os::Output::pipe;
  return command;
}

std::filesystem::path tool_path(const std::filesystem::path& tools_dir, std::string_view name) {
  return tools_dir / name;
}

std::expected<ProbeOutput, std::string> run_with_timeout(const os::Command& command, std::chrono::milliseconds limit,
                                                         const std::function<void(std::uint32_t)>& on_start) {
  // A copy, so the caller's command keeps its own output settings while this run always pipes both
  // streams for the readers.
  os::Command piped = command;
  piped.stdout_to = os::Output::pipe;
  piped.stderr_to = os::Output::pipe;
  auto child = os::spawn(piped);
  if (!child) return std::unexpected(std::string(kStartFailed) + child.error());
  // Called before the readers start, so a stop can reach the process while this thread is still
  // setting up.
  if (on_start) on_start(child->pid());

  std::string out, err;
  std::vector<std::thread> readers;
  try {
    readers.emplace_back(drain, child->take_stdout(), &out);
    readers.emplace_back(drain, child->take_stderr(), &err);
  } catch (const std::system_error& e) {
    // A reader thread could not start. The child is killed and reaped first, so that a reader
    // already running reaches the end of its pipe and can be joined.
    os::kill_tree(child->pid());
    (void)child->wait();
    for (auto& reader : readers) reader.join();
    return std::unexpected(std::string(kStartFailed) + e.what());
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
    // Measured on the steady clock, so a change of the wall clock neither cuts a run short nor
    // lengthens it.
    if (std::chrono::steady_clock::now() - start > limit) {
      os::kill_tree(child->pid());
      (void)child->wait();
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Joined on every path before the strings are read or dropped, since the threads write into
  // them.
  for (auto& reader : readers) reader.join();

  if (!finished) return std::unexpected(std::string(kTimedOut));
  // A non-zero exit still returns all the output, with success false.
  return ProbeOutput{text::to_valid_utf8(out), text::to_valid_utf8(err), success};
}

void hide_folder(const std::filesystem::path&) {}

std::filesystem::path job_temp_dir(const std::filesystem::path& dir, std::string_view id) {
  return dir / ".kivo-temp" / id;
}

}  // namespace kivo::workers
