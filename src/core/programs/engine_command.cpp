/*
 * Builds the process command for the engine and the arguments every engine run starts with.
 * engine_command makes the cache folder, finds the engine and passes it to ytdlp_command, which
 * sets PATH through engine_search_path and pipes both streams. ytdlp_base_args adds the cache,
 * tools, script runtime and cookie switches, and asks engine_supports only when deno exists.
 */
#include "programs/engine_command.h"

#include <cstdlib>
#include <system_error>

#include "fs/private_folder.h"
#include "programs/engine_options.h"
#include "programs/runner.h"

namespace kivo::programs {
namespace os = platform::os;

os::Command ytdlp_command(const std::filesystem::path& tools_dir, const std::filesystem::path& engine,
                          std::vector<std::string> args) {
  os::Command command = hidden_command(engine);
  // When engine_search_path gives nothing, no PATH entry is set in command.env.
  if (auto path = engine_search_path(tools_dir, std::getenv("PATH"))) command.env["PATH"] = std::move(*path);
  command.env["PYTHONIOENCODING"] = "utf-8";
  command.args = std::move(args);
  command.stdout_to = os::Output::pipe;
  command.stderr_to = os::Output::pipe;
  return command;
}

os::Command engine_command(const Folders& folders, std::vector<std::string> args) {
  // The engine would make its cache folder with the umask's modes; it is the program's to make.
  (void)fs::make_private_folder(folders.data / "cache");
  return ytdlp_command(folders.tools, engine_exe_path(folders.tools), std::move(args));
}

std::optional<std::string> engine_search_path(const std::filesystem::path& tools_dir, const char* inherited) {
  std::string path = tools_dir.string();
  // ':' separates PATH entries, so a tools folder such as /a:b would be read as two entries, /a
  // and b.
  if (path.find(':') != std::string::npos) return std::nullopt;
  // A null or empty inherited PATH gives the tools folder alone, with no trailing ':' (an empty
  // PATH entry can mean the current folder).
  if (inherited && *inherited) {
    path += ':';
    path += inherited;
  }
  return path;
}

std::vector<std::string> ytdlp_base_args(const Folders& folders, const settings::Settings& settings,
                                         const std::string& cookie_path) {
  std::vector<std::string> args = {"--ignore-config", "--encoding",          "utf-8",
                                   "--cache-dir",     (folders.data / "cache").string(),
                                   "--ffmpeg-location", folders.tools.string()};
  std::error_code ec;
  // Because the file is checked first, the && never asks the engine for its options when no deno
  // is installed.
  const auto deno = tool_path(folders.tools, "deno");
  // Older engines refuse the whole run over a switch they do not know; they do without a runtime.
  if (std::filesystem::exists(deno, ec) && engine_supports(folders.tools, "--js-runtimes")) {
    args.push_back("--js-runtimes");
    args.push_back("deno:" + deno.string());
  }
  // An error from exists (ec set) counts as no file, so the browser setting is used instead.
  if (!cookie_path.empty() && std::filesystem::exists(cookie_path, ec)) {
    args.push_back("--cookies");
    args.push_back(cookie_path);
  } else if (!settings.cookiesBrowser.empty()) {
    args.push_back("--cookies-from-browser");
    args.push_back(settings.cookiesBrowser);
  }
  return args;
}

}  // namespace kivo::programs
