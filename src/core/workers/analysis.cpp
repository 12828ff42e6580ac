#include "workers/analysis.h"

#include <sys/stat.h>

#include <chrono>

#include "json/parse.h"
#include "text/unicode.h"
#include "tools/tools_state.h"
#include "workers/engine_args.h"

namespace kivo::workers {

namespace {
constexpr auto kProbeLimit = std::chrono::seconds(150);
constexpr std::int64_t kInfoFreshSeconds = 1800;
}  // namespace

std::expected<ProbeOutput, std::string> probe_command(const queue::DownloadManager& m, const app::Settings& settings,
                                                      const std::string& link, bool playlist,
                                                      const std::string& cookie_path, int mode) {
  auto args = ytdlp_base_args(m, settings, cookie_path);
  if (mode == 0) {
    args.insert(args.end(), {"--extractor-args", "youtube:player_client=visionos;skip=hls"});
  } else if (mode == 1) {
    args.insert(args.end(), {"--extractor-args", "youtube:skip=hls"});
  }
  args.insert(args.end(), {"-J", "--flat-playlist", "--no-warnings", playlist ? "--yes-playlist" : "--no-playlist",
                           "--", link});
  auto cmd = ytdlp_command(m.tools_dir, tools::engine_exe_path(m.tools_dir), std::move(args));
  return run_with_timeout(cmd, kProbeLimit);
}

bool is_usable_probe(const std::expected<ProbeOutput, std::string>& probe) {
  if (!probe) return false;
  auto v = json::parse_strict(text::trim(probe->stdout_text));
  if (!v || !v->is_object()) return false;
  auto live = v->find("is_live");
  if (live != v->end() && live->is_boolean() && live->get<bool>()) return false;
  auto formats = v->find("formats");
  return formats != v->end() && formats->is_array() && !formats->empty();
}

bool is_info_fresh(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  return mtime_ns <= now_ns && now_ns - mtime_ns < kInfoFreshSeconds * 1'000'000'000LL;
}

// The analysis itself arrives with the link-analysis work.
AnalysisOutcome analyze_cached(queue::DownloadManager& m, const std::string& link, bool playlist,
                               const std::optional<std::string>& cookie_ref) {
  return analyze_link(m, link, playlist, cookie_ref);
}

AnalysisOutcome analyze_link(queue::DownloadManager&, const std::string&, bool, const std::optional<std::string>&) {
  return std::unexpected(std::string("Not available yet."));
}

void prefetch_thread(std::shared_ptr<queue::DownloadManager> m, std::string link) {
  (void)analyze_cached(*m, std::string(text::trim(link)), false, std::nullopt);
}

}  // namespace kivo::workers
