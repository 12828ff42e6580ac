#pragma once
// A finished result (a file or a folder) moved out of its job's temporary folder into the folder
// it belongs in, under a free name and never over an entry that is there: another job, or another
// program, may take the same name at the same moment. Any thread.
//
// On the disks users have: where the file system has no rename that refuses a taken name and no
// hard links (exFAT through FUSE, many network disks), the name is claimed with an empty entry of
// our own and the result renamed over that claim. Across file systems (a category folder that
// links to another disk) the result is copied beside its destination under a hidden name first,
// so that nothing half-copied ever carries the destination's name, and its source removed. On a
// file system whose folder renames lose what the folder holds (see fs/disk_faults.h), a folder is
// copied there the same way, then moved entry by entry into a folder made at its name.
// Whatever a move makes outside the result's folder is written down in its trail first, so that a
// move cut short leaves nothing behind for good (see queue/save_trail.h).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "queue/save_trail.h"

namespace kivo::queue {

// The first of <name>, <stem> (1)<ext>, ... (9999) that does not exist in `folder`; a stem is
// shortened (between two characters) where the numbered name would pass the length limit.
std::optional<std::filesystem::path> free_destination(const std::filesystem::path& folder, const std::string& name);

// Moves `result` into `folder` under the first free name (a name that is not valid UTF-8 gets each
// invalid sequence replaced by U+FFFD, so that the job's text names it); `id` names the hidden copy
// made when the result has to cross file systems. Gives where the result is now, or the system's
// reason; on a failure the result stays where it was and no copy or claim is left. `trail`, when
// given, records what the move makes outside the result's folder while it is there.
std::expected<std::filesystem::path, std::string> move_result(const std::filesystem::path& result,
                                                              const std::filesystem::path& folder,
                                                              const std::string& id, SaveTrail* trail = nullptr);

}  // namespace kivo::queue
