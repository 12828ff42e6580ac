#include "queue/finishing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "clock/clock.h"
#include "queue/events.h"
#include "queue/job_commands.h"
#include "text/unicode.h"
#include "workers/predicates.h"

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

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text after the last '.', unless the only '.' is the first character.
std::optional<std::string> extension_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Renames without ever replacing an existing entry.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

// Moves the result into the destination folder under the first free name. Races with another
// finishing job are settled by the no-replace rename: a taken name moves on to the next number.
std::expected<std::filesystem::path, std::string> move_into(const std::filesystem::path& result,
                                                           const std::filesystem::path& folder) {
  std::string name = result.filename().string();
  if (name.empty()) name = "download";
  std::error_code ec;
  const bool is_dir = std::filesystem::is_directory(result, ec);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto dest = free_destination(folder, name);
    if (!dest) return std::unexpected(std::string("no free file name is left"));
    if (rename_no_replace(result, *dest) == 0) return *dest;
    const int err = errno;
    if (err == EEXIST) continue;  // another job took the name between the check and the rename
    if (err == EXDEV && !is_dir) {  // another file system: copy, then drop the source
      std::error_code copy_ec;
      if (std::filesystem::copy_file(result, *dest, std::filesystem::copy_options::none, copy_ec)) {
        std::filesystem::remove(result, ec);
        return *dest;
      }
      if (copy_ec == std::errc::file_exists) continue;
      return std::unexpected(copy_ec.message());
    }
    return std::unexpected(std::string(std::strerror(err)));
  }
  return std::unexpected(std::string("no free file name is left"));
}

}  // namespace

std::string category_folder(const std::filesystem::path& result, bool is_folder, std::string_view kind) {
  if (is_folder) return "Torrents";
  if (auto ext = extension_of(result.filename().string())) {
    const std::string lower = ascii_lower(*ext);
    for (const auto& c : kCategories)
      for (auto e : c.extensions)
        if (!e.empty() && e == lower) return std::string(c.folder);
  }
  if (kind == "video") return "Videos";
  if (kind == "audio") return "Music";
  return "Other";
}

std::optional<std::filesystem::path> free_destination(const std::filesystem::path& folder, const std::string& name) {
  std::error_code ec;
  auto taken = [&](const std::filesystem::path& p) {
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
  };
  if (!taken(folder / name)) return folder / name;
  std::string stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 1; n <= 9999; ++n) {
    auto candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

void finish_job(DownloadManager& m, const Job& job, const std::filesystem::path& result) {
  if (auto saving = update_job(m, job.id, [](Job& j) {
        j.status = JobStatus::processing;
        j.stage = "Saving…";
      }))
    emit_job(m, *saving);

  std::error_code ec;
  const bool is_folder = std::filesystem::is_directory(result, ec);
  std::filesystem::path target = job.dir;
  if (job.autoDir) target /= category_folder(result, is_folder, job.kind);
  if (!text::is_blank(job.playlist)) target /= workers::sanitize_file_name(job.playlist, 80);
  std::filesystem::create_directories(target, ec);

  auto moved = move_into(result, target);
  if (!moved) {
    fail_job(m, job.id, fmt::format("Could not save the file to {}: {}", target.string(), moved.error()));
    return;
  }
  std::uint64_t size = 0;
  if (std::filesystem::is_directory(*moved, ec)) {
    size = workers::folder_size(*moved);
  } else {
    auto len = std::filesystem::file_size(*moved, ec);
    size = ec ? 0 : len;
  }
  auto done = update_job(m, job.id, [&](Job& j) {
    j.status = JobStatus::done;
    j.stage.clear();
    j.progress = 100.0;
    j.speed = 0;
    j.eta = -1;
    j.file = moved->string();
    j.downloaded = j.total = size;
    j.finished = clock::now_ms();
  });
  if (!done) return;
  delete_job_temp(*done);
  emit_job(m, *done);
  notify_if_unfocused(m, "Download complete", done->title);
}

void fail_job(DownloadManager& m, std::string_view id, std::string_view message) {
  while (message.starts_with("ERROR: ")) message.remove_prefix(7);
  {
    std::lock_guard lock(m.queue_mutex);
    m.queue.running.erase(std::string(id));
  }
  auto failed = update_job(m, id, [&](Job& j) {
    j.status = JobStatus::error;
    j.stage.clear();
    j.speed = 0;
    j.eta = -1;
    j.error = std::string(message);
  });
  if (!failed) return;
  emit_job(m, *failed);
  notify_if_unfocused(m, "Download failed", failed->title);
}

void retry_single_connection(DownloadManager& m, std::string_view id) {
  if (auto j = update_job(m, id, [](Job& j) {
        j.noTurbo = true;
        j.status = JobStatus::queued;
        j.stage = "Retrying with a single connection…";
        j.error.clear();
        j.speed = 0;
      }))
    emit_job(m, *j);
}

void retry_conversion(DownloadManager& m, std::string_view id, std::uint8_t level) {
  // The stage texts are the program's own wording for its encoder levels.
  const char* stage = level == 1   ? "Retrying with Windows' encoder…"
                      : level == 2 ? "Retrying without the graphics card…"
                                   : "Retrying with the basic encoder…";
  if (auto j = update_job(m, id, [&](Job& j) {
        j.convLevel = level;
        j.status = JobStatus::queued;
        j.progress = 0;
        j.error.clear();
        j.stage = stage;
      }))
    emit_job(m, *j);
}

std::optional<Job> set_info_file(DownloadManager& m, std::string_view id, std::string path) {
  return update_job(m, id, [&](Job& j) { j.infoFile = std::move(path); });
}

void notify_if_unfocused(DownloadManager& m, std::string_view title, std::string_view body) {
  if (!m.shell || m.shell->window_focused()) return;
  m.shell->notify(title, body);
}

}  // namespace kivo::queue
