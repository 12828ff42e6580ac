#include "workers/engine_args.h"

#include "workers/runner.h"

namespace kivo::workers {

std::vector<std::string> ytdlp_base_args(const queue::DownloadManager& m, const app::Settings& settings,
                                         const std::string& cookie_path) {
  std::vector<std::string> args = {"--ignore-config", "--encoding",          "utf-8",
                                   "--cache-dir",     (m.data_dir / "cache").string(),
                                   "--ffmpeg-location", m.tools_dir.string()};
  std::error_code ec;
  const auto deno = tool_path(m.tools_dir, "deno");
  if (std::filesystem::exists(deno, ec)) {
    args.push_back("--js-runtimes");
    args.push_back("deno:" + deno.string());
  }
  if (!cookie_path.empty() && std::filesystem::exists(cookie_path, ec)) {
    args.push_back("--cookies");
    args.push_back(cookie_path);
  } else if (!settings.cookiesBrowser.empty()) {
    args.push_back("--cookies-from-browser");
    args.push_back(settings.cookiesBrowser);
  }
  return args;
}

}  // namespace kivo::workers
