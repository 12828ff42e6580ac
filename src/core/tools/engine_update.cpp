/*
 * Runs the engine from the tools folder as a hidden command, either to read its version or to let
 * it update itself, and picks out the output line meant for the user. engine_self_update holds the
 * setup lock across the run, the version probe and the sweep, so the probe and the cleanup see the
 * folder exactly as the engine left it.
 */
#include "tools/engine_update.h"

#include <fmt/format.h>

#include <mutex>

#include "programs/runner.h"
#include "text/unicode.h"
#include "tools/cleanup.h"

namespace kivo::tools {
namespace {

constexpr std::string_view kUpdateFailed = "Engine update failed.";

platform::os::Command engine_with(const ToolsState& state, std::vector<std::string> args) {
  auto command = programs::hidden_command(engine_exe_path(state.tools_dir));
  command.args = std::move(args);
  return command;
}

}  // namespace

std::optional<std::string> probe_engine_version(const ToolsState& state) {
  // Only stdout is read. A run that did not start or ran out of time gives nothing.
  auto run = programs::run_to_end(engine_with(state, {"--version"}), state.engine_probe_limit);
  if (!run) return std::nullopt;
  const auto version = text::trim(run->stdout_text);
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

std::string update_message(std::string_view output) {
  // Splits on '\n' and drops a trailing '\r', so CRLF output matches too; a last line without a
  // newline is still checked. Example: "x\r\nERROR: y\r\n" gives "ERROR: y".
  for (std::size_t begin = 0; begin < output.size();) {
    std::size_t end = output.find('\n', begin);
    if (end == std::string_view::npos) end = output.size();
    auto line = output.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    begin = end + 1;
    if (line.find("Updated yt-dlp") != std::string_view::npos || line.find("up to date") != std::string_view::npos ||
        line.starts_with("ERROR"))
      return std::string(text::trim(line));
  }
  return {};
}

std::expected<std::string, std::string> engine_self_update(ToolsState& state) {
  std::lock_guard lock(state.setup_lock);
  auto run = programs::run_to_end(engine_with(state, {"--ignore-config", "-U"}), state.engine_update_limit);
  // Only a run that never started returns at once. A timed-out run still goes on to the probe and
  // the sweep.
  if (!run && run.error().kind == programs::RunFailure::Kind::not_started) return std::unexpected(run.error().reason);

  // The engine may have replaced itself even when it failed afterwards.
  if (auto version = probe_engine_version(state)) (void)set_tool_version(state, "yt-dlp", *version);  // the next probe writes it again
  cleanup_tool_leftovers(state);

  // Any other run failure is reported as the time limit running out.
  if (!run)
    return std::unexpected(fmt::format("Engine update failed: the engine did not finish within {} seconds.",
                                       state.engine_update_limit.count()));
  // Stdout comes first, so a matching line there wins over one in stderr.
  auto message = update_message(run->stdout_text + run->stderr_text);
  if (run->success) return message;
  return std::unexpected(message.empty() ? std::string(kUpdateFailed) : std::move(message));
}

}  // namespace kivo::tools
