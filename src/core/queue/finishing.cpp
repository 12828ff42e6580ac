#include "queue/finishing.h"

#include <array>
#include <fmt/format.h>

#include "clock/clock.h"
#include "fs/folder_size.h"
#include "queue/events.h"
#include "queue/job_temp.h"
#include "queue/result_move.h"
#include "queue/save_trail.h"
#include "queue/settle.h"
#include "text/ascii.h"
#include "text/clean.h"
#include "text/unicode.h"

namespace kivo::queue {
namespace {

struct Category {
  std::string_view folder;
  std::array<std::string_view, 14> extensions;
};

constexpr std::array<Category, 6> kCategories = {{
    {"Videos", {"mp4", "mkv", "mov", "avi", "flv", "wmv", "m4v", "3gp", "mpg", "ts", "webm", "mpeg"}},
    {"Music", {"mp3", "m4a", "aac", "wav", "ogg", "wma", "flac", "opus"}},
    {"Programs", {"exe", "msi", "apk", "dmg", "pkg", "deb", "rpm", "jar", "msix", "appx", "xapk", "apks"}},
    {"Compressed", {"zip", "rar", "tar", "tgz", "bz2", "zst", "iso", "img", "bin", "cab", "7z", "gz", "xz"}},
    {"Documents",
     {"pdf", "doc", "xls", "ppt", "txt", "csv", "rtf", "odt", "cbz", "cbr", "docx", "xlsx", "pptx", "epub"}},
    {"Pictures", {"jpg", "png", "gif", "bmp", "svg", "tif", "jpeg", "webp", "heic", "tiff"}},
}};

// The text after the last '.', unless the only '.' is the first character.
std::optional<std::string> extension_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The size of a result: a folder's files together, a file's length; 0 when it cannot be read.
std::uint64_t result_size(const std::filesystem::path& result) {
  std::error_code ec;
  if (std::filesystem::is_directory(result, ec)) return fs::folder_size(result);
  const auto len = std::filesystem::file_size(result, ec);
  return ec ? 0 : len;
}

void mark_failed(Job& j, const std::string& text) {
  j.status = JobStatus::error;
  j.stage.clear();
  j.speed = 0;
  j.eta = -1;
  j.error = text;
  j.cookieFile.clear();
}

}  // namespace

std::string category_folder(const std::filesystem::path& result, bool is_folder, std::string_view kind) {
  if (is_folder) return "Torrents";
  if (auto ext = extension_of(result.filename().string())) {
    const std::string lower = text::ascii_lower(*ext);
    for (const auto& c : kCategories)
      for (auto e : c.extensions)
        if (!e.empty() && e == lower) return std::string(c.folder);
  }
  if (kind == "video") return "Videos";
  if (kind == "audio") return "Music";
  return "Other";
}

std::filesystem::path save_folder(const Job& job, std::string_view category) {
  std::filesystem::path folder = job.dir;
  if (job.autoDir) folder /= category;
  if (!text::is_blank(job.playlist)) folder /= text::sanitize_file_name(job.playlist, 80);
  return folder;
}

std::string_view longest_category_folder() {
  std::string_view longest;
  auto consider = [&](std::string_view name) {
    if (name.size() > longest.size()) longest = name;
  };
  consider("Torrents");  // and "Other": what category_folder gives besides the table's folders
  consider("Other");
  for (const auto& c : kCategories) consider(c.folder);
  return longest;
}

void finish_job(DownloadManager& m, const Job& job, const std::filesystem::path& result) {
  // The result is whole, so the bar is full from here on, also when the save then fails.
  const std::uint64_t size = result_size(result);
  const std::optional<Job> saving = m.with_jobs([&](JobQueue& q) -> std::optional<Job> {
    const std::size_t at = q.jobs.find(job.id);
    if (at == q.jobs.size()) {
      q.running.erase(job.id);
      return std::nullopt;
    }
    Job& j = q.jobs.edit(at);
    j.status = JobStatus::processing;
    j.stage = "Saving…";
    j.progress = 100.0;
    j.speed = 0;
    j.eta = -1;
    j.downloaded = j.total = size;
    return j;
  });
  if (!saving) {  // removed before the save began: its result goes with its temporary data
    delete_job_temp(job);
    return;
  }
  emit_job(m, *saving);
  // On disk before the save begins: a kill or crash during it leaves the job showing its whole
  // part, as a quit or a failed save does.
  (void)save_jobs(m);

  std::error_code ec;
  const bool is_folder = std::filesystem::is_directory(result, ec);
  const std::filesystem::path target = save_folder(job, category_folder(result, is_folder, job.kind));
  std::filesystem::create_directories(target, ec);

  std::expected<std::filesystem::path, std::string> moved;
  if (has_temp_dir(job)) {
    const SaveTurn turn(job.id);
    const std::filesystem::path temp = job_temp_dir(job.dir, job.id);
    // An earlier save of this job cut short may hold the very name this one is to take.
    take_back_save(temp, job.id);
    SaveTrail trail(temp, job.id);
    moved = move_result(result, target, job.id, &trail);
  } else {
    moved = move_result(result, target, job.id);
  }
  if (!moved) {
    fail_job(m, job.id, fmt::format("Could not save the file to {}: {}", target.string(), moved.error()));
    return;
  }
  // What the run left (a conversion's parts, a torrent's control files) goes before the job is
  // told done: a quit that follows "done" must find nothing left to delete.
  delete_job_temp(*saving);
  // The file is in place: only a remove still counts, and it leaves the file where it is.
  auto settled = settle_run(m, job.id, nullptr, StopsHonoured::remove_only, [&](Job& j) {
    j.status = JobStatus::done;
    j.stage.clear();
    j.progress = 100.0;
    j.speed = 0;
    j.eta = -1;
    j.file = moved->string();
    j.downloaded = j.total = size;
    j.finished = clock::now_ms();
    j.cookieFile.clear();
  });
  if (settled.reason != StopReason::none) {
    announce_stop(m, job.id, settled, &job);
    return;
  }
  if (!settled.job) return;
  notify_if_unfocused(m, "Download complete", settled.job->title);
}

void fail_job(DownloadManager& m, std::string_view id, std::string_view message) {
  while (message.starts_with("ERROR: ")) message.remove_prefix(7);
  const std::string text(message);
  // A stop asked for meanwhile wins: a removed job never comes back as failed.
  auto settled = settle_run(m, id, nullptr, StopsHonoured::all, [&](Job& j) { mark_failed(j, text); });
  if (settled.reason != StopReason::none) {
    announce_stop(m, id, settled, nullptr);
    return;
  }
  if (!settled.job) return;
  delete_job_cookie_file(*settled.job);
  notify_if_unfocused(m, "Download failed", settled.job->title);
}

void retry_single_connection(DownloadManager& m, std::string_view id) {
  auto settled = settle_run(m, id, nullptr, StopsHonoured::all, [](Job& j) {
    j.noTurbo = true;
    j.status = JobStatus::queued;
    j.stage = "Retrying with a single connection…";
    j.error.clear();
    j.speed = 0;
  });
  if (settled.reason != StopReason::none) announce_stop(m, id, settled, nullptr);
}

void retry_conversion(DownloadManager& m, std::string_view id, std::uint8_t level) {
  // The stage names what runs next: after the graphics card failed, the software H.264 encoder
  // (levels 1 and 2 are the same encoder here); then the basic MPEG-4 encoder.
  const char* stage = level == 1 || level == 2 ? "Retrying without the graphics card…"
                                               : "Retrying with the basic encoder…";
  auto settled = settle_run(m, id, nullptr, StopsHonoured::all, [&](Job& j) {
    j.convLevel = level;
    j.status = JobStatus::queued;
    j.progress = 0;
    j.error.clear();
    j.stage = stage;
  });
  if (settled.reason != StopReason::none) announce_stop(m, id, settled, nullptr);
}

std::optional<Job> set_info_file(DownloadManager& m, std::string_view id, std::string path) {
  return update_job(m, id, [&](Job& j) { j.infoFile = std::move(path); });
}

void notify_if_unfocused(DownloadManager& m, std::string_view title, std::string_view body) {
  if (!m.shell() || m.shell()->window_focused()) return;
  m.shell()->notify(title, body);
}

}  // namespace kivo::queue
