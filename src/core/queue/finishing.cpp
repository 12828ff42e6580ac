#include "queue/finishing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>

#include "clock/clock.h"
#include "fs/folder_size.h"
#include "fs/name_limit.h"
#include "platform/os/file_io.h"
#include "queue/events.h"
#include "queue/job_temp.h"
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

// Renames without ever replacing an existing entry. Gives 0 or an errno value.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without no-replace renames: a hard link fails on a taken name just the same.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  return errno == EEXIST ? EEXIST : err;
}

// Copies a file from another file system under a hidden name beside its destination, so that no
// half-copied file ever carries the destination's name; gives the copy's path.
std::expected<std::filesystem::path, std::string> copy_beside(const std::filesystem::path& from,
                                                             const std::filesystem::path& folder,
                                                             const std::string& id) {
  const auto part = folder / fmt::format(".{}.kivo-part", id);
  std::error_code ec;
  std::filesystem::remove(part, ec);
  if (auto copied = platform::os::copy_new_file(from, part); !copied) {
    std::filesystem::remove(part, ec);
    return std::unexpected(copied.error());
  }
  return part;
}

// Moves the result into `folder` under the first free name. Two jobs finishing the same name at
// once are settled by the no-replace rename: the one that loses moves on to the next number.
std::expected<std::filesystem::path, std::string> move_into(const std::filesystem::path& result,
                                                           const std::filesystem::path& folder,
                                                           const std::string& id) {
  // The job names its file in text (jobs.json, the page, and the paths the page hands back to
  // open, show or play it), so a name that is not valid UTF-8 is delivered as the nearest one that
  // is: each invalid sequence becomes U+FFFD, the rest of the name and the contents stay.
  std::string name = text::to_valid_utf8(result.filename().string());
  if (name.empty()) name = "download";
  std::error_code ec;
  const bool is_dir = std::filesystem::is_directory(result, ec);
  std::filesystem::path source = result;
  std::optional<std::filesystem::path> copied;  // the hidden copy, once the file crossed file systems
  auto give_up = [&](std::string why) -> std::expected<std::filesystem::path, std::string> {
    if (copied) std::filesystem::remove(*copied, ec);
    return std::unexpected(std::move(why));
  };
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto dest = free_destination(folder, name);
    if (!dest) return give_up("no free file name is left");
    const int err = rename_no_replace(source, *dest);
    if (err == 0) {
      if (copied) std::filesystem::remove(result, ec);  // a failed delete of the source is ignored
      return *dest;
    }
    if (err == EEXIST) continue;  // another job took the name between the check and the rename
    // A file that cannot be renamed (another file system, a source that may not be unlinked) is
    // copied instead; the copy's error, if any, is the move's.
    if (!is_dir && !copied) {
      auto copy = copy_beside(result, folder, id);
      if (!copy) return give_up(copy.error());
      copied = *copy;
      source = *copy;
      continue;
    }
    return give_up(std::error_code(err, std::generic_category()).message());
  }
  return give_up("no free file name is left");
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

std::optional<std::filesystem::path> free_destination(const std::filesystem::path& folder, const std::string& name) {
  std::error_code ec;
  auto taken = [&](const std::filesystem::path& p) {
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
  };
  if (!taken(folder / name)) return folder / name;
  const std::size_t limit = fs::name_limit(folder);
  std::string stem = name, ext;
  // An extension too long to keep beside a number is shortened with the rest of the name.
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0 && name.size() - dot + 8 < limit) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 1; n <= 9999; ++n) {
    // A name at the length limit gives up the end of its stem to make room for the number.
    const std::string suffix = fmt::format(" ({}){}", n, ext);
    const std::string_view kept = text::cut_utf8(stem, limit - suffix.size());
    auto candidate = folder / fmt::format("{}{}", kept, suffix);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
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

  std::error_code ec;
  const bool is_folder = std::filesystem::is_directory(result, ec);
  const std::filesystem::path target = save_folder(job, category_folder(result, is_folder, job.kind));
  std::filesystem::create_directories(target, ec);

  auto moved = move_into(result, target, job.id);
  if (!moved) {
    fail_job(m, job.id, fmt::format("Could not save the file to {}: {}", target.string(), moved.error()));
    return;
  }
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
  delete_job_temp(*settled.job);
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
