/*
 * Turns requests into queue jobs, the whole batch or none. add_jobs_at first checks the size limit
 * and every link. It then builds each job with build_job from one settings snapshot, appends them
 * all in a single change_jobs call, and pumps the queue only after that. If the change fails, the
 * cookie files written for the batch are deleted again. The helpers keep only the values from the
 * request that pass their checks: analysis file names, sections, folders and start times.
 */
#include "queue/adding.h"

#include <cmath>
#include <fmt/format.h>

#include "clock/clock.h"
#include "fs/paths.h"
#include "queue/job_temp.h"
#include "queue/pump.h"
#include "text/ascii.h"
#include "text/sections.h"
#include "text/unicode.h"
#include "url/url.h"

namespace kivo::queue {
namespace {

// A start time must lie more than this far past now to schedule the job. A nearer one leaves the
// job with its default status.
constexpr std::int64_t kScheduleMarginMs = 30'000;

bool link_accepted(const NewJob& r) {
  // Magnet links are taken only for torrent jobs, matched in any case after trimming. Every other
  // link must pass url::is_web_link.
  if (r.kind == "torrent" && text::ascii_lower(text::trim(r.url)).starts_with("magnet:?")) return true;
  return url::is_web_link(r.url);
}

bool present(const std::optional<std::string>& s) { return s && !text::is_blank(*s); }

// An analysis file named by the page: letters and digits, then ".json", inside the info folder.
std::string info_file_for(const DownloadManager& m, const std::optional<std::string>& ref) {
  // The name must be 5 to 63 bytes and end in ".json". The loop checks every byte before the
  // suffix, so "a.b.json" and "../x.json" are refused.
  if (!ref || ref->size() < 5 || ref->size() > 63 || !ref->ends_with(".json")) return {};
  for (std::size_t i = 0; i + 5 < ref->size(); ++i)
    if (!text::is_ascii_alnum((*ref)[i])) return {};
  const auto path = m.folders().data / "info" / *ref;
  std::error_code ec;
  return std::filesystem::exists(path, ec) ? path.string() : std::string();
}

std::string section_for(const std::optional<std::string>& section) {
  if (!section) return {};
  auto parsed = text::parse_section(*section);
  // A section parsed as 1.5 to 20 becomes "1.500-20.000". One that does not parse gives no
  // section.
  return parsed ? fmt::format("{:.3f}-{:.3f}", parsed->first, parsed->second) : std::string();
}

// The "dn" pair of a magnet link's query names the torrent; without one it is just "Torrent".
std::string torrent_title(const std::string& url) {
  const auto q = url.find('?');
  if (q != std::string::npos)
    for (const auto& [name, value] : url::parse_form(std::string_view(url).substr(q + 1)))
      if (name == "dn") return text::is_blank(value) ? "Torrent" : value;
  return "Torrent";
}

Job build_job(DownloadManager& m, const NewJob& r, const settings::Settings& s, std::int64_t now) {
  Job j;
  j.id = new_job_id(m);
  j.url = std::string(text::trim(r.url));
  j.title = present(r.title) ? *r.title : j.url;
  j.thumbnail = r.thumbnail.value_or("");
  j.site = r.site.value_or("");
  j.playlist = r.playlist.value_or("");
  j.referer = r.referer.value_or("");
  j.fileName = r.fileName.value_or("");
  j.quality = r.quality;
  j.format = r.format;
  j.subs = r.subs;
  // NaN or infinite durations become 0.
  j.duration = r.duration && std::isfinite(*r.duration) ? *r.duration : 0;
  // Any other kind falls back to "video".
  j.kind = (r.kind == "file" || r.kind == "torrent" || r.kind == "audio") ? r.kind : "video";
  // Only an absolute folder from the request is used. A relative or missing one means the download
  // folder from the settings.
  const bool own_folder = r.dir && fs::is_absolute(*r.dir);
  j.dir = own_folder ? *r.dir : s.downloadDir;
  j.created = now;
  j.eta = -1;
  j.infoFile = info_file_for(m, r.infoRef);
  j.section = section_for(r.section);
  // Auto folders apply when the job goes to the settings folder, compared loosely: "C:\Media\"
  // becomes "c:/media" and matches.
  const bool default_folder = !own_folder || normalize_folder(*r.dir) == normalize_folder(s.downloadDir);
  j.autoDir = s.autoFolders && default_folder;
  if (r.startAt && *r.startAt > now + kScheduleMarginMs) {
    j.status = JobStatus::scheduled;
    j.startAt = *r.startAt;
  }
  // A torrent whose title fell back to its link gets the magnet's dn name instead.
  if (j.kind == "torrent" && j.title == j.url) j.title = torrent_title(j.url);
  if (auto cookies = lookup_cookies(m, r.cookieRef))
    if (auto file = write_job_cookie_file(j.dir, j.id, *cookies)) j.cookieFile = file->string();
  return j;
}

}  // namespace

std::string normalize_folder(std::string_view folder) {
  std::string out(text::trim(folder));
  while (!out.empty() && (out.back() == '\\' || out.back() == '/')) out.pop_back();
  for (char& c : out)
    if (c == '\\') c = '/';
  return text::ascii_lower(out);
}

std::expected<std::vector<std::string>, std::string> add_jobs(DownloadManager& m, const std::vector<NewJob>& requests) {
  return add_jobs_at(m, requests, clock::now_ms());
}

std::expected<std::vector<std::string>, std::string> add_jobs_at(DownloadManager& m,
                                                                  const std::vector<NewJob>& requests,
                                                                  std::int64_t now_ms) {
  // With the current limit, the message reads "30,000".
  if (requests.size() > kAddLimit)
    return std::unexpected(fmt::format("Too many downloads at once: one add takes at most {},{:03}; add the rest in another",
                                       kAddLimit / 1000, kAddLimit % 1000));
  // Every link is checked before anything is built, so a refused batch leaves no cookie files.
  for (const NewJob& r : requests)
    if (!link_accepted(r)) return std::unexpected(fmt::format("Not a web link: {}", r.url));

  const settings::Settings s = settings_snapshot(m);
  std::vector<Job> built;
  built.reserve(requests.size());
  std::vector<std::string> ids;
  ids.reserve(requests.size());
  // These are copies, because built is moved into the change below.
  std::vector<Job> with_cookies;  // the few that a refusal has files to take back for
  for (const NewJob& r : requests) {
    built.push_back(build_job(m, r, s, now_ms));
    ids.push_back(built.back().id);
    if (!built.back().cookieFile.empty()) with_cookies.push_back(built.back());
  }
  // The new jobs move into the list: a large add holds them once.
  if (auto saved = change_jobs(m, [&](ListChange& c) { c.append(std::move(built)); }); !saved) {
    // Not kept, so neither are their cookie files.
    for (Job& j : with_cookies) {
      j.infoFile.clear();  // the analysis stays for the next try
      delete_job_temp(j);
    }
    return std::unexpected(saved.error());
  }
  // The queue is pumped only after the save, so a refused batch never starts.
  pump_queue(m);
  return ids;
}

}  // namespace kivo::queue
