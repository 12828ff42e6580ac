#pragma once
// The engine's download command line. Any thread.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "programs/tool_paths.h"
#include "queue/job.h"
#include "settings/settings.h"

namespace kivo::workers {

// The engine downloads through aria2c over several connections: turbo is on with 2 or more
// connections, the job was not sent back to one connection, it is not a section, not a YouTube
// link, and aria2c is installed.
bool use_turbo(const programs::Folders& folders, const queue::Job& job, const settings::Settings& settings);

// The bytes of its title the engine's output name keeps where a name may take `room` bytes (see
// queue::job_name_room): 150, or 140 before a section's label, where it may take 255, and as much
// less as `room` falls short of that. The rest is left to what the engine adds to the title (the
// label, the format, ".part", fragment numbers, aria2c's control file). 0 when nothing is left.
std::size_t engine_title_bytes(std::size_t room, bool section);
// The fewest bytes of a title the engine is given; a folder that leaves less is refused.
inline constexpr std::size_t kShortestTitle = 16;

// What the download arguments take from the disk, read once before they are built.
struct EngineArgsContext {
  std::vector<std::string> base;  // programs::ytdlp_base_args for the job's cookie file
  std::filesystem::path temp_dir;  // where the engine writes ("-P")
  bool turbo = false;              // use_turbo
  bool info_fresh = false;         // the job's analysis file is loaded instead of the link
  std::size_t name_room = 255;     // queue::job_name_room
};

// The context for `job` as the disk has it now.
EngineArgsContext engine_args_context(const programs::Folders& folders, const queue::Job& job,
                                      const settings::Settings& settings);

// The engine's whole argument list for downloading `job`: its progress markers, output name,
// formats by kind, downloader, limits, referer and the link (or the analysis file). The output
// name is the title as the engine writes it in file names, prepared before it is cut (see
// engine_args.cpp), so that it never starts with a dot and the cut holds.
std::vector<std::string> engine_download_args(const queue::Job& job, const settings::Settings& settings,
                                              const EngineArgsContext& context);

// Removes what an earlier aria2c run left in `folder`: each "*.aria2" control file and the
// partial file it belongs to. Errors are ignored.
void clear_aria2_leftovers(const std::filesystem::path& folder);

// Removes the engine's unfinished files from `folder`, for a disk where it must not go on from them
// (fs::DiskFaults): its parts ("*.part") and fragments ("*.part-Frag<n>"). Finished files stay: the
// engine takes them as downloaded. True when anything went. Errors are ignored.
bool clear_engine_parts(const std::filesystem::path& folder);

}  // namespace kivo::workers
