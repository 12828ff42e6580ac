/*
 * Finds tools that are missing from the tools folder but already installed on the system, links
 * them into the folder and records their versions. adopt_system_tools walks the fixed table of
 * programs in order. For each missing one it searches the PATH-style list with find_system_program
 * and asks the program for its version through reported_version and version_from_output. Only then
 * does it replace the folder entry with a symlink and write the version through set_tool_version.
 * A tool that cannot be found, gives no version, or cannot be linked or recorded is skipped
 * without stopping the others.
 */
#include "tools/system_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "programs/runner.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace kivo::tools {
namespace {

namespace stdfs = std::filesystem;

// Upper bound for one version query; a program that hangs is given up and counts as giving no
// version.
constexpr std::chrono::seconds kVersionLimit{20};
// Each program with the switch that makes it print its version (ffmpeg's own is "-version";
// "--version" prints the banner and then fails).
struct SystemTool {
  std::string_view id;
  std::string_view version_switch;
};
constexpr SystemTool kSystemTools[] = {
    {"yt-dlp", "--version"}, {"ffmpeg", "-version"}, {"ffprobe", "-version"}, {"aria2c", "--version"},
    {"deno", "--version"}};

// True when `path` equals `folder` or lies under it, compared component by component after
// resolving both as far as they exist. A trailing empty component on the folder (from a trailing
// slash) still counts as a full match. Any resolution error answers false.
bool inside(const stdfs::path& path, const stdfs::path& folder) {
  std::error_code ec;
  const auto p = stdfs::weakly_canonical(path, ec);
  if (ec) return false;
  const auto f = stdfs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto [fit, pit] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return fit == f.end() || (fit->empty() && std::next(fit) == f.end());
}

// The engine is checked at engine_exe_path and every other tool at its id directly in the folder.
// path_exists follows symlinks, so a link to a removed program counts as missing.
bool tool_missing(std::string_view id, const stdfs::path& tools_dir) {
  if (id == "yt-dlp") return !path_exists(engine_exe_path(tools_dir));
  return !path_exists(tools_dir / id);
}

// Empty when the program cannot be run, runs past kVersionLimit or exits unsuccessfully.
std::string reported_version(const stdfs::path& program, std::string_view version_switch) {
  auto command = programs::hidden_command(program);
  command.args = {std::string(version_switch)};
  auto run = programs::run_with_timeout(command, kVersionLimit);
  if (!run || !run->success) return {};
  return version_from_output(run->stdout_text);
}

}  // namespace

std::optional<stdfs::path> find_system_program(std::string_view name, std::string_view search_path,
                                               const stdfs::path& tools_dir) {
  // Walks the colon-separated entries. For "/usr/bin:" the first pass reads "/usr/bin" and sets
  // begin to 9; the second reads the empty last entry and sets begin past the end, which ends the
  // loop.
  for (std::size_t begin = 0; begin <= search_path.size();) {
    std::size_t end = search_path.find(':', begin);
    if (end == std::string_view::npos) end = search_path.size();
    const stdfs::path dir(search_path.substr(begin, end - begin));
    begin = end + 1;
    // A relative entry (".", or an empty one) would make the answer depend on the current folder.
    if (!dir.is_absolute()) continue;
    const auto candidate = dir / name;
    struct stat st {};
    // Only an existing regular file (after symlinks) that this process may execute qualifies.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0)
      continue;
    // Skipping candidates inside the tools folder keeps a tool from being linked to the folder's
    // own entry.
    if (inside(candidate, tools_dir)) continue;
    return candidate;
  }
  return std::nullopt;
}

std::string version_from_output(std::string_view output) {
  std::string_view line;
  // Takes the first line that is not blank after trimming; if every line is blank, `line` stays
  // empty and so does the result.
  for (std::size_t begin = 0; begin < output.size();) {
    std::size_t end = output.find('\n', begin);
    if (end == std::string_view::npos) end = output.size();
    line = text::trim(output.substr(begin, end - begin));
    if (!line.empty()) break;
    begin = end + 1;
  }
  std::vector<std::string_view> words;
  // Splits on spaces and tabs, dropping the empty words that runs of separators would give.
  for (std::size_t begin = 0; begin < line.size();) {
    std::size_t end = line.find_first_of(" \t", begin);
    if (end == std::string_view::npos) end = line.size();
    if (end > begin) words.push_back(line.substr(begin, end - begin));
    begin = end + 1;
  }
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (text::iequals_ascii(words[i], "version")) return std::string(words[i + 1]);
  for (auto word : words)
    if (word.front() >= '0' && word.front() <= '9') return std::string(word);
  return std::string(line);
}

std::vector<std::string> adopt_system_tools(ToolsState& state, std::string_view search_path) {
  std::vector<std::string> adopted;
  for (const auto& [id, version_switch] : kSystemTools) {
    if (!tool_missing(id, state.tools_dir)) continue;
    auto program = find_system_program(id, search_path, state.tools_dir);
    if (!program) continue;
    const std::string version = reported_version(*program, version_switch);
    if (version.empty()) continue;
    const auto link = state.tools_dir / id;
    ::unlink(link.c_str());  // a link whose program was removed from the system
    std::error_code ec;
    stdfs::create_symlink(*program, link, ec);
    if (ec) continue;
    if (!set_tool_version(state, std::string(id), version)) continue;
    adopted.emplace_back(id);
  }
  return adopted;
}

}  // namespace kivo::tools
