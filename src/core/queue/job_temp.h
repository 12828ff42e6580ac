#pragma once
// A job's temporary folder <dir>/.kivo-temp/<id> and the cookie file in it. Both folders are
// private (0700), except on a disk whose file system holds no modes (FAT, exFAT), and the cookie
// file is created new with mode 0600, never through a link.
// .kivo-temp is removed whenever it is left empty, but never while a job's folder is being made
// in it. Any thread.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/process.h"
#include "queue/job.h"

namespace kivo::queue {

// An id that names one folder inside .kivo-temp (not empty, no '/', not "." or "..").
bool usable_temp_name(std::string_view id);

// The temporary folder of one job: <dir>/.kivo-temp/<id>. Only joins; nothing is created.
std::filesystem::path job_temp_dir(const std::filesystem::path& dir, std::string_view id);

// Creates the job's temporary folder (and .kivo-temp, and `dir` with its parents) and gives it
// opened; nothing when it cannot be made or is not a real folder of ours.
std::optional<platform::os::UniqueFd> open_job_temp(const std::filesystem::path& dir, std::string_view id);
// The same, giving the folder's path. For the download worker before it starts its child.
std::optional<std::filesystem::path> create_job_temp(const std::filesystem::path& dir, std::string_view id);
// Removes <dir>/.kivo-temp when no job's folder is left in it.
void remove_kivo_temp_if_empty(const std::filesystem::path& dir);

// Writes `cookies` to cookies.txt in the job's temporary folder; gives the file's path, or nothing.
std::optional<std::filesystem::path> write_job_cookie_file(const std::filesystem::path& dir, std::string_view id,
                                                           std::string_view cookies);
// Deletes the job's cookie file (when a job fails its cookies are no longer needed).
void delete_job_cookie_file(const Job& job);
// Deletes the job's analysis file and temporary folder with its cookie file (and .kivo-temp when
// left empty).
void delete_job_temp(const Job& job);
// Every file directly in a job's temporary folder except cookies.txt and those named in `keep`;
// folders stay.
void clear_temp_dir(const std::filesystem::path& folder, std::initializer_list<std::string_view> keep = {});

// What the sweep of the temporary folders that a quit or crash left needs of the list as a start
// found it: each job's id, status and folder, and nothing else of the jobs (not a copy of them).
struct LeftTempSweep {
  std::vector<std::filesystem::path> folders;  // the jobs' folders and the download folder, once each
  std::vector<std::string> going_on;           // ids of the jobs that are not done, sorted
  std::string boundary;                        // an id given at this start
};
// The sweep of `jobs` (read under the queue lock, say); `boundary`: an id given at this start (the
// jobs added since come after it).
LeftTempSweep left_temp_sweep(const std::vector<Job>& jobs, const std::filesystem::path& download_dir,
                              std::string boundary);
// Removes, from .kivo-temp in each of the sweep's folders, the job folders that no run will use
// again, which a quit or crash between a job's end and their removal left: those of the done jobs
// and those of ids that the list did not hold and that were given before the boundary. Everything
// else stays: the folders of jobs that may still go on from their part, entries whose name is no
// job id, links. Blocks on the disks, so not on the main thread.
void clear_left_temp_folders(const LeftTempSweep& sweep);

// Marks a folder hidden. On Linux a folder whose name starts with "." already is, so this does
// nothing; it stays so callers need not know that.
void hide_folder(const std::filesystem::path& folder);

}  // namespace kivo::queue
