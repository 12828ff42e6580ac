#include "queue/job_temp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <set>
#include <string>

#include "fs/paths.h"
#include "platform/os/file_io.h"
#include "platform/os/process.h"
#include "queue/job_ids.h"
#include "queue/save_trail.h"

namespace kivo::queue {
namespace {

using platform::os::UniqueFd;
using platform::os::write_all;

// Making a job's folder and removing an empty .kivo-temp never overlap: otherwise the removal
// could slip in between the making of .kivo-temp and of the job's folder inside it.
std::mutex& kivo_temp_mutex() {
  static std::mutex m;
  return m;
}

std::unexpected<std::string> system_error(int err = errno) { return std::unexpected(std::string(std::strerror(err))); }

// A folder only we may enter: made 0700, or taken over when it already is a real folder of ours.
// On a disk whose file system holds no modes (FAT, exFAT) the mount's own modes are all there is.
std::expected<UniqueFd, std::string> private_folder(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return system_error();
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return system_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error();
  if (!S_ISDIR(st.st_mode)) return system_error(ENOTDIR);
  if (st.st_uid != ::geteuid()) return system_error(EACCES);
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0 && !platform::os::mode_not_held(errno))
    return system_error();
  return fd;
}

// Removes a job's temporary folder once what a save of the job left outside it is taken back.
void take_back_and_remove(const std::filesystem::path& folder, std::string_view id) {
  {
    const SaveTurn turn{std::string(id)};
    take_back_save(folder, id);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace

std::filesystem::path job_temp_dir(const std::filesystem::path& dir, std::string_view id) {
  return dir / ".kivo-temp" / id;
}

bool usable_temp_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos;
}

bool has_temp_dir(const Job& job) { return fs::is_absolute(job.dir) && usable_temp_name(job.id); }

std::expected<UniqueFd, std::string> open_job_temp(const std::filesystem::path& dir, std::string_view id) {
  if (dir.empty() || !usable_temp_name(id)) return system_error(EINVAL);
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  UniqueFd base(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The folder's making failed first: its reason is the one that tells (a full disk, a refusal).
  if (!base.valid()) return made ? system_error(made.value()) : system_error();
  std::lock_guard lock(kivo_temp_mutex());
  auto root = private_folder(base.get(), ".kivo-temp");
  if (!root) return std::unexpected(root.error());
  return private_folder(root->get(), std::string(id));
}

void remove_kivo_temp_if_empty(const std::filesystem::path& dir) {
  std::lock_guard lock(kivo_temp_mutex());
  ::rmdir((dir / ".kivo-temp").c_str());  // fails, as it should, while other jobs' folders are in it
}

std::expected<std::filesystem::path, std::string> create_job_temp(const std::filesystem::path& dir,
                                                                  std::string_view id) {
  auto folder = job_temp_dir(dir, id);
  if (auto made = open_job_temp(dir, id); !made)
    return std::unexpected(fmt::format("Could not write to {}: {}", folder.string(), made.error()));
  return folder;
}

std::optional<std::filesystem::path> write_job_cookie_file(const std::filesystem::path& dir, std::string_view id,
                                                           std::string_view cookies) {
  auto own = open_job_temp(dir, id);
  if (!own) return std::nullopt;
  UniqueFd file(::openat(own->get(), "cookies.txt", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return std::nullopt;
  (void)::fchmod(file.get(), 0600);  // the engine must read it whatever the umask left
  if (!write_all(file.get(), cookies)) {
    ::unlinkat(own->get(), "cookies.txt", 0);
    return std::nullopt;
  }
  return job_temp_dir(dir, id) / "cookies.txt";
}

void delete_job_cookie_file(const Job& job) {
  if (!has_temp_dir(job)) return;
  ::unlink((job_temp_dir(job.dir, job.id) / "cookies.txt").c_str());
}

void delete_job_temp(const Job& job) {
  std::error_code ec;
  if (!job.infoFile.empty()) std::filesystem::remove(job.infoFile, ec);
  // Never a folder relative to the working folder, nor .kivo-temp itself or anything above it.
  if (!has_temp_dir(job)) return;
  take_back_and_remove(job_temp_dir(job.dir, job.id), job.id);
  remove_kivo_temp_if_empty(job.dir);
}

void clear_temp_dir(const std::filesystem::path& folder, std::initializer_list<std::string_view> keep) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "cookies.txt" || name == kSaveRecordName || std::find(keep.begin(), keep.end(), name) != keep.end())
      continue;
    if (it->is_directory(ec)) continue;
    std::filesystem::remove(it->path(), ec);
  }
}

std::vector<std::filesystem::path> temp_sweep_folders(const std::vector<Job>& jobs,
                                                      const std::filesystem::path& download_dir) {
  std::set<std::string_view> distinct;
  for (const Job& j : jobs)
    if (fs::is_absolute(j.dir)) distinct.insert(j.dir);
  std::vector<std::filesystem::path> folders(distinct.begin(), distinct.end());
  if (fs::is_absolute(download_dir.string()) && std::find(folders.begin(), folders.end(), download_dir) == folders.end())
    folders.push_back(download_dir);
  return folders;
}

void keep_out_going_on(const std::vector<Job>& jobs, std::vector<std::string>& found) {
  std::vector<bool> going_on(found.size());
  for (const Job& j : jobs) {
    if (j.status == JobStatus::done) continue;
    const auto at = std::lower_bound(found.begin(), found.end(), j.id);
    if (at != found.end() && *at == j.id) going_on[static_cast<std::size_t>(at - found.begin())] = true;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (going_on[i]) continue;
    if (kept != i) found[kept] = std::move(found[i]);
    ++kept;
  }
  found.resize(kept);
}

void clear_left_temp_folders(const std::vector<std::filesystem::path>& folders, std::string_view boundary,
                             const std::function<void(std::vector<std::string>& found)>& keep_out_going_on) {
  for (const auto& dir : folders) {
    const auto root = dir / ".kivo-temp";
    std::error_code ec;
    struct stat st {};
    // Only a real folder of ours: never one that a link leads elsewhere.
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::vector<std::string> found;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!JobIds::given_before(name, boundary)) continue;
      if (it->symlink_status(ec).type() != std::filesystem::file_type::directory) continue;
      found.push_back(std::move(name));
    }
    if (found.empty()) continue;
    std::sort(found.begin(), found.end());
    std::vector<std::string> left = found;
    keep_out_going_on(left);
    std::vector<std::string> going_on;
    std::set_difference(found.begin(), found.end(), left.begin(), left.end(), std::back_inserter(going_on));
    for (const std::string& id : going_on) {
      // Its part stays for the job's next run; what a save cut short left elsewhere goes.
      const SaveTurn turn(id);
      take_back_save(root / id, id);
    }
    for (const std::string& id : left) {
      // Never .kivo-temp itself, whatever the caller left in the list.
      if (!usable_temp_name(id)) continue;
      take_back_and_remove(root / id, id);
    }
    if (!left.empty()) remove_kivo_temp_if_empty(dir);
  }
}

void hide_folder(const std::filesystem::path&) {}

}  // namespace kivo::queue
