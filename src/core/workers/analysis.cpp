/*
 * Answers the analyze requests: analyze_cached sends cookie-free requests through
 * analyze_cached_with, which checks the stored results, then joins or opens an in-flight slot, and
 * only then runs analyze_link. Cookie requests go straight to analyze_link. analyze_link first
 * checks the link and the engine. For single non-YouTube links it tries the hosted-file resolver,
 * then runs one or more engine probes while a temporary cookie file exists. It turns the JSON dump
 * into a playlist or single result, and falls back to the resolver or to an error text taken from
 * the engine's stderr. The two DownloadManager maps are shared between threads, each under its own
 * mutex, and are never locked together.
 */
#include "workers/analysis.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fmt/format.h>

#include "fs/private_folder.h"
#include "fs/state_file.h"
#include "json/parse.h"
#include "programs/engine_command.h"
#include "text/unicode.h"
#include "url/url.h"
#include "workers/analysis_results.h"
#include "workers/direct_name.h"
#include "workers/hosted_files.h"
#include "workers/youtube_hosts.h"

namespace kivo::workers {

namespace {
// The limit applies to each probe run, so a single YouTube link, which may take three probes, can
// block for up to 450 s.
constexpr auto kProbeLimit = std::chrono::seconds(150);
constexpr std::int64_t kInfoFreshSeconds = 1800;
// Measured on the steady clock, so changes to the wall clock neither expire nor extend stored
// results.
constexpr auto kCacheLife = std::chrono::seconds(600);
constexpr std::size_t kMaxCachedResults = 100;
constexpr std::string_view kAnalysisStopped = "The analysis of this link stopped unexpectedly. Please try again.";

std::string analysis_key(const std::string& link, bool playlist) {
  return std::string(playlist ? "true|" : "false|") + std::string(text::trim(link));
}

// A stored result is served while it is young and the analysis file it names still exists.
bool is_servable(const queue::DownloadManager& m, const std::chrono::steady_clock::time_point stored,
                 const json::Value& result) {
  if (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - stored) >= kCacheLife)
    return false;
  // A result that is not an object, or has no string infoRef, is served on its age alone.
  if (!result.is_object()) return true;
  auto ref = result.find("infoRef");
  if (ref == result.end() || !ref->is_string()) return true;
  std::error_code ec;
  // The error_code overload makes a failed check count as missing, so a deleted info file forces a
  // new analysis instead of serving a dangling infoRef.
  return std::filesystem::exists(m.folders().data / "info" / ref->get<std::string>(), ec);
}

AnalysisOutcome run_safely(const std::function<AnalysisOutcome()>& analysis) {
  try {
    return analysis();
  } catch (const std::exception& e) {
    // For example, a std::bad_alloc becomes the stopped sentence followed by its what() text in
    // brackets, so waiters get an outcome instead of the exception.
    return std::unexpected(fmt::format("{} ({})", kAnalysisStopped, e.what()));
  } catch (...) {
    return std::unexpected(std::string(kAnalysisStopped));
  }
}

// The running caller's hold on its in-flight slot: whatever way the caller leaves, the slot gets
// an outcome (an error text if none was given) and the key goes, so no waiter waits for ever.
class InFlightGuard {
 public:
  InFlightGuard(queue::DownloadManager& m, std::string key, std::shared_ptr<queue::AnalysisSlot> slot)
      : m_(m), key_(std::move(key)), slot_(std::move(slot)) {}
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() {
    try {
      // Has no effect when complete() already ran; exceptions are swallowed so the destructor
      // never throws and still reaches the erase below.
      complete(std::unexpected(std::string(kAnalysisStopped)));
    } catch (...) {
    }
    std::lock_guard lock(m_.analysis_in_flight_mutex);
    auto it = m_.analysis_in_flight.find(key_);
    // Erases only when the key still maps to this guard's slot, so a slot that another caller has
    // put there is left alone.
    if (it != m_.analysis_in_flight.end() && it->second == slot_) m_.analysis_in_flight.erase(it);
  }
  // Fills the slot once (later calls change nothing) and wakes every waiter.
  void complete(const AnalysisOutcome& outcome) {
    {
      std::lock_guard lock(slot_->mutex);
      if (slot_->outcome) return;
      slot_->outcome = outcome;
    }
    // The notify happens after the lock is released; waiters re-check outcome.has_value() under
    // the slot's mutex, so none misses the value.
    slot_->ready.notify_all();
  }

 private:
  queue::DownloadManager& m_;
  std::string key_;
  std::shared_ptr<queue::AnalysisSlot> slot_;
};

// A folder only we may enter: created 0700, or an existing real folder of ours set to 0700.
bool ensure_private_folder(const std::filesystem::path& folder) {
  // EEXIST is accepted, but lstat does not follow links: a symlink, a non-folder or a folder owned
  // by another user fails, and chmod then resets a folder of ours to 0700.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::chmod(folder.c_str(), 0700) == 0;
}

// The cookie file of one analysis: written owner-only under <data>/tmp, removed when it goes out
// of scope (or earlier with remove()).
class ProbeCookieFile {
 public:
  // Any failure leaves path_ empty, so the probes then run with an empty cookie path.
  ProbeCookieFile(queue::DownloadManager& m, const std::optional<std::string>& text) {
    if (!text) return;
    const auto folder = m.folders().data / "tmp";
    if (!ensure_private_folder(folder)) return;
    const auto file = folder / (queue::new_job_id(m) + ".txt");
    // O_EXCL makes the open fail when a file of that name already exists, instead of writing into
    // it.
    const int fd = fs::open_private_file(file, O_WRONLY | O_EXCL);
    if (fd < 0) return;
    std::string_view rest = *text;
    bool written = true;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      // Writes interrupted by a signal are retried, partial writes continue from where they
      // stopped, and a write of zero bytes counts as a failure so the loop cannot spin.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        written = false;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // A failed close also discards the file, because the text may not have reached it.
    if (::close(fd) != 0) written = false;
    if (written) {
      path_ = file.string();
    } else {
      ::unlink(file.c_str());
    }
  }
  ProbeCookieFile(const ProbeCookieFile&) = delete;
  ProbeCookieFile& operator=(const ProbeCookieFile&) = delete;
  ~ProbeCookieFile() { remove(); }

  const std::string& path() const { return path_; }
  void remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    // Clearing the path makes a second call, such as the destructor's after an early remove(), do
    // nothing.
    path_.clear();
  }

 private:
  std::string path_;
};

// Saves the engine's dump for a later download; the file name, or nothing when it cannot be written.
std::optional<std::string> save_info_file(queue::DownloadManager& m, std::string_view dump) {
  const std::string name = queue::new_job_id(m) + ".json";
  if (!write_analysis_file(m.folders().data, name, dump)) return std::nullopt;
  return name;
}

// The file as the add dialog offers it: under the name its download will take in the download
// folder, whose file system may hold shorter names than most.
json::Value summary_for_dialog(queue::DownloadManager& m, const std::string& link, ResolvedFile file) {
  // The file is taken by value, so the renaming changes only this copy.
  file.name = direct_file_name(file.name, queue::settings_snapshot(m).downloadDir);
  return file_summary(link, file);
}

}  // namespace

std::optional<std::filesystem::path> write_analysis_file(const std::filesystem::path& data_dir,
                                                         const std::string& name, std::string_view text) {
  const auto folder = data_dir / "info";
  if (!fs::make_private_folder(folder)) return std::nullopt;
  if (!fs::write_replacing(folder / name, text)) return std::nullopt;
  return folder / name;
}

platform::os::Command probe_engine_command(const programs::Folders& folders, const settings::Settings& settings,
                                           const std::string& link, bool playlist, const std::string& cookie_path,
                                           int mode) {
  auto args = programs::ytdlp_base_args(folders, settings, cookie_path);
  // Mode 0 picks a player client and skips HLS, mode 1 only skips HLS, and any other mode, such as
  // 2, adds no extractor arguments.
  if (mode == 0) {
    args.insert(args.end(), {"--extractor-args", "youtube:player_client=visionos;skip=hls"});
  } else if (mode == 1) {
    args.insert(args.end(), {"--extractor-args", "youtube:skip=hls"});
  }
  args.insert(args.end(), {"-J", "--flat-playlist", "--no-warnings", playlist ? "--yes-playlist" : "--no-playlist",
                           "--", link});
  return programs::engine_command(folders, std::move(args));
}

std::expected<programs::ProbeOutput, std::string> probe_command(const programs::Folders& folders,
                                                                const settings::Settings& settings,
                                                                const std::string& link, bool playlist,
                                                                const std::string& cookie_path, int mode) {
  return programs::run_with_timeout(probe_engine_command(folders, settings, link, playlist, cookie_path, mode),
                                    kProbeLimit);
}

bool is_usable_probe(const std::expected<programs::ProbeOutput, std::string>& probe) {
  if (!probe) return false;
  auto v = json::parse_strict(text::trim(probe->stdout_text));
  if (!v || !v->is_object()) return false;
  auto live = v->find("is_live");
  // A live item is rejected even when it lists formats, and so is a dump with no "formats" array
  // or an empty one.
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
  // A modification time in the future counts as stale; a file written 1799 s ago is fresh, one
  // written 1800 s ago is not.
  return mtime_ns <= now_ns && now_ns - mtime_ns < kInfoFreshSeconds * 1'000'000'000LL;
}

std::string engine_error_text(const programs::ProbeOutput& probe) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = probe.stderr_text; !rest.empty();) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // CRLF output is handled by stripping the "\r" before the line is stored.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
  for (std::string_view line : lines) {
    if (!line.starts_with("ERROR:")) continue;
    while (line.starts_with("ERROR: ")) line.remove_prefix(7);
    return std::string(line);
  }
  for (std::string_view line : lines)
    if (!text::is_blank(line)) return std::string(line);
  return probe.success ? "No video found at this link." : "Could not read this link.";
}

AnalysisOutcome analyze_cached_with(queue::DownloadManager& m, const std::string& link, bool playlist,
                                    const Analyzer& analyze) {
  const std::string key = analysis_key(link, playlist);
  {
    std::lock_guard lock(m.analysis_results_mutex);
    auto it = m.analysis_results.find(key);
    // A served result is copied out while the lock is held, so a later clear() cannot touch it.
    if (it != m.analysis_results.end() && is_servable(m, it->second.first, it->second.second)) return it->second.second;
  }

  std::shared_ptr<queue::AnalysisSlot> slot;
  bool running = false;
  {
    std::lock_guard lock(m.analysis_in_flight_mutex);
    // Only the caller whose try_emplace inserts the key runs the analysis; every later equal
    // request gets the same slot and waits on it.
    auto [it, inserted] = m.analysis_in_flight.try_emplace(key);
    if (inserted) it->second = std::make_shared<queue::AnalysisSlot>();
    slot = it->second;
    running = inserted;
  }
  if (!running) {
    std::unique_lock lock(slot->mutex);
    // The wait has no timeout: a waiter blocks as long as the runner's probes take.
    slot->ready.wait(lock, [&] { return slot->outcome.has_value(); });
    return *slot->outcome;
  }

  // The guard exists from the moment this caller owns the slot, so any exit from here on completes
  // the slot and removes the key.
  InFlightGuard guard(m, key, slot);
  AnalysisOutcome outcome = run_safely([&] { return analyze(link, playlist); });
  if (outcome) {
    std::lock_guard lock(m.analysis_results_mutex);
    // The map is emptied only once it holds more than 100, so it can reach 101 entries; after the
    // clear it holds just the new one.
    if (m.analysis_results.size() > kMaxCachedResults) m.analysis_results.clear();
    // Only successes are stored, and insert_or_assign refreshes the time of an existing key;
    // errors go to the waiters but are never cached.
    m.analysis_results.insert_or_assign(key, std::pair{std::chrono::steady_clock::now(), *outcome});
  }
  // The result is stored before the waiters wake, so a request arriving after this point finds it
  // in the cache.
  guard.complete(outcome);
  return outcome;
}

AnalysisOutcome analyze_cached(queue::DownloadManager& m, const std::string& link, bool playlist,
                               const std::optional<std::string>& cookie_ref) {
  // With cookies the outcome may depend on them, so it is neither cached nor shared with other
  // requests.
  if (cookie_ref) return run_safely([&] { return analyze_link(m, link, playlist, cookie_ref); });
  return analyze_cached_with(m, link, playlist, [&m](const std::string& l, bool p) {
    return analyze_link(m, l, p, std::nullopt);
  });
}

AnalysisOutcome analyze_link(queue::DownloadManager& m, const std::string& link, bool playlist,
                             const std::optional<std::string>& cookie_ref) {
  if (!url::is_web_link(link))
    return std::unexpected(std::string("Please paste a full web link (starting with http:// or https://)."));
  if (!programs::engine_installed(m.folders().tools))
    return std::unexpected(std::string("The download engine is not installed yet."));

  const bool on_youtube = is_youtube_host(link);
  const std::optional<std::string> cookies = queue::lookup_cookies(m, cookie_ref);
  if (!playlist && !on_youtube) {
    const bool looks_like_file = is_hosted_file_link(link) || has_file_extension(link);
    // A successful call with a file returns its summary. A resolver error is reported only when
    // the link looks like a file; otherwise, as with an empty result, the engine tries next.
    auto resolved = resolve_hosted_file(link, "", cookies.value_or(""));
    if (resolved && *resolved) return summary_for_dialog(m, link, **resolved);
    if (!resolved && looks_like_file) return std::unexpected(resolved.error());
  }

  // One settings snapshot serves every probe and the single result, so they all see the same
  // settings.
  const settings::Settings settings = queue::settings_snapshot(m);
  std::expected<programs::ProbeOutput, std::string> probe;
  {
    // The cookie file lives only in this block and is deleted as soon as the probes finish, before
    // their output is parsed.
    ProbeCookieFile cookie_file(m, cookies);
    if (!playlist && on_youtube) {
      // A single YouTube link tries modes 0, 1 and 2 in turn until one is usable; the last probe
      // is kept even when unusable, and the parsing below still reads it.
      probe = probe_command(m.folders(), settings, link, false, cookie_file.path(), 0);
      if (!is_usable_probe(probe)) probe = probe_command(m.folders(), settings, link, false, cookie_file.path(), 1);
      if (!is_usable_probe(probe)) probe = probe_command(m.folders(), settings, link, false, cookie_file.path(), 2);
    } else {
      probe = probe_command(m.folders(), settings, link, playlist, cookie_file.path(), 2);
    }
  }
  // Only an error from the runner itself ends here; a probe that ran and failed still goes on to
  // the parsing and error text below.
  if (!probe) return std::unexpected(probe.error());

  const std::string_view dump = text::trim(probe->stdout_text);
  if (auto info = json::parse_strict(dump); info && info->is_object()) {
    if (field_text(*info, "_type") == "playlist") return playlist_result(*info, link);
    json::Value result = single_result(*info, link, settings);
    // When the dump cannot be saved, the result is still returned, just without infoRef.
    if (auto name = save_info_file(m, dump)) result["infoRef"] = *name;
    return result;
  }

  if (!playlist && probe->stderr_text.find("Unsupported URL") != std::string::npos) {
    // On "Unsupported URL" the resolver is asked again without cookies: a file from this first
    // call only opens the branch, and the summary, error or "No file found" answer comes from the
    // second call.
    auto first = resolve_hosted_file(link, "", "");
    if (first && *first) {
      auto second = resolve_hosted_file(link, "", "");
      if (!second) return std::unexpected(second.error());
      if (!*second) return std::unexpected(std::string("No file found at this link."));
      return summary_for_dialog(m, link, **second);
    }
  }
  // Reached when no JSON object came back and the resolver fallback did not apply or found
  // nothing.
  return std::unexpected(engine_error_text(*probe));
}

// The shared_ptr keeps the manager alive while this detached thread runs.
void prefetch_thread(std::shared_ptr<queue::DownloadManager> m, std::string link) {
  try {
    (void)analyze_cached(*m, std::string(text::trim(link)), false, std::nullopt);
  } catch (...) {
    // A detached thread has nobody to tell; the page's own analyze will report.
  }
}

void sweep_tmp_folder(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir / "tmp", ec), end;
  // If the folder is missing or cannot be read, ec is set and the loop does not run; each entry's
  // removal errors are ignored so one stuck entry does not stop the sweep.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

}  // namespace kivo::workers
