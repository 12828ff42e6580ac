#pragma once
// A job's temporary folder <dir>/.kivo-temp/<id> and the cookie file in it. Both folders are
// private (0700), except on a disk whose file system holds no modes (FAT, exFAT), and the cookie
// file is created new with mode 0600, never through a link.
// .kivo-temp is removed whenever it is left empty, but never while a job's folder is being made
// in it. Any thread.
#include <expected>
#include <filesystem>
#include <functional>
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
// Whether the job has a temporary folder of its own to make, use or delete: an absolute `dir`
// and an id usable_temp_name takes.
bool has_temp_dir(const Job& job);

// Creates the job's temporary folder (and .kivo-temp, and `dir` with its parents) and gives it
// opened; else the reason of the first step that failed (the system's, such as "No space left on
// device"), also when it is not a real folder of ours.
std::expected<platform::os::UniqueFd, std::string> open_job_temp(const std::filesystem::path& dir,
                                                                 std::string_view id);
// The same, giving the folder's path; else the job's error, "Could not write to <folder>:
// <reason>". For the worker before it starts its child.
std::expected<std::filesystem::path, std::string> create_job_temp(const std::filesystem::path& dir,
                                                                  std::string_view id);
// Removes <dir>/.kivo-temp when no job's folder is left in it.
void remove_kivo_temp_if_empty(const std::filesystem::path& dir);

// Writes `cookies` to cookies.txt in the job's temporary folder; gives the file's path, or nothing.
std::optional<std::filesystem::path> write_job_cookie_file(const std::filesystem::path& dir, std::string_view id,
                                                           std::string_view cookies);
// Deletes the job's cookie file (when a job fails its cookies are no longer needed).
void delete_job_cookie_file(const Job& job);
// Deletes the job's analysis file and temporary folder with its cookie file (and .kivo-temp when
// left empty), after taking back what a save of the job cut short left outside it (see
// queue/save_trail.h).
void delete_job_temp(const Job& job);
// Every file directly in a job's temporary folder except cookies.txt, the save's record and those
// named in `keep`; folders stay.
void clear_temp_dir(const std::filesystem::path& folder, std::initializer_list<std::string_view> keep = {});

// The folders whose .kivo-temp a start sweeps: each job's folder and `download_dir`, once each.
std::vector<std::filesystem::path> temp_sweep_folders(const std::vector<Job>& jobs,
                                                      const std::filesystem::path& download_dir);
// Takes out of `found` (sorted ids whose temporary folders a sweep found) those of the jobs in
// `jobs` that are not done: a run may still use their folders.
void keep_out_going_on(const std::vector<Job>& jobs, std::vector<std::string>& found);
// Removes, from .kivo-temp in each of `folders`, the job folders that no run will use again, which
// a quit or crash between a job's end and their removal left: those of ids given before
// `boundary` (an id given at this start: the jobs added since come after it) that
// `keep_out_going_on` leaves, given the sorted ids found in one .kivo-temp (it holds no more than
// a few, unless many jobs were cut short, so the list itself is never copied). Everything else
// stays: the folders of jobs that may still go on from their part, entries whose name is no job
// id, links. What a save cut short left outside a job's folder (see queue/save_trail.h) is taken
// back for every job found there, unless the job is saving again. Blocks on the disks, so not on
// the main thread.
void clear_left_temp_folders(const std::vector<std::filesystem::path>& folders, std::string_view boundary,
                             const std::function<void(std::vector<std::string>& found)>& keep_out_going_on);

// Marks a folder hidden. On Linux a folder whose name starts with "." already is, so this does
// nothing; it stays so callers need not know that.
void hide_folder(const std::filesystem::path& folder);

}  // namespace kivo::queue
