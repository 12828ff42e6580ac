#pragma once
// A direct file's run: the link is resolved to the server's file, aria2c fetches it into the
// job's temporary folder (going on from an earlier run's part where that part is still of the
// server's file), and the file is done only when it is the server's file as it is then. A second
// look at the server keeps only the validators that name the file (workers/file_looks.h); aria2c
// asks with every request for the file they name, and a refusal of that condition has the run
// look again: only the same file goes on from its part, without the condition; another file, or
// a look that tells nothing, starts over.
// Once aria2c has ended the server is looked at again, and a file seen changed by two looks is
// fetched anew from its first byte (once in a run; a second change fails the job, its part gone);
// a look that describes no file as the first did tells nothing. A part an earlier run fetched
// whole is only moved. Called on the job's worker thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "programs/tool_paths.h"
#include "queue/run_host.h"
#include "settings/settings.h"
#include "workers/hosted_files.h"
#include "workers/part_file.h"

namespace kivo::workers {

// How a resolved hosted file is fetched.
struct HostedPlan {
  std::vector<std::string> args;        // aria2c's arguments
  std::filesystem::path expected_output;  // where the file ends up
  RemoteFile remote;                    // the resolver's size (0 when unknown), validators, ranges
  unsigned connections = 1;

  bool operator==(const HostedPlan&) const = default;
};

// The plan for a resolver's answer, or the failure text for the job: the name asked for (else
// the resolver's, made safe and fitted to `name_room`, see queue::job_name_room), several
// connections only for a resumable file with turbo on.
std::expected<HostedPlan, std::string> plan_hosted_file(const Resolution& resolution, const queue::Job& job,
                                                        const settings::Settings& settings,
                                                        const std::filesystem::path& temp_dir, std::size_t name_room);

// aria2c from the tools folder with `args`, as direct files and torrents run it.
platform::os::Command aria2c_command(const programs::Folders& folders, std::vector<std::string> args);

// Runs a direct file's job to its end in `temp_dir`, its name fitted to `name_room`; every
// outcome goes to the host. Without `continue_parts` (a disk that garbles a file written on from
// where it ended) a part is never gone on from: the file is fetched again from its first byte.
void run_hosted_file(queue::RunHost& host, queue::Job job, const settings::Settings& settings,
                     const programs::Folders& folders, const std::filesystem::path& temp_dir,
                     std::size_t name_room, bool continue_parts);

}  // namespace kivo::workers
