#pragma once
// A finished result (a file or a folder) moved out of its job's temporary folder into the folder
// it belongs in, under a free name and never over an entry that is there: another job, or another
// program, may take the same name at the same moment. Any thread.
//
// On the disks users have: where the file system has no rename that refuses a taken name and no
// hard links (exFAT through FUSE, many network disks), the name is claimed with an empty entry of
// our own and the result renamed over that claim. Across file systems (a category folder that
// links to another disk) the result is copied beside its destination under a hidden name first,
// so that nothing half-copied ever carries the destination's name, and its source removed.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kivo::queue {

// The first of <name>, <stem> (1)<ext>, ... (9999) that does not exist in `folder`; a stem is
// shortened (between two characters) where the numbered name would pass the length limit.
std::optional<std::filesystem::path> free_destination(const std::filesystem::path& folder, const std::string& name);

// Moves `result` into `folder` under the first free name (a name that is not valid UTF-8 gets each
// invalid sequence replaced by U+FFFD, so that the job's text names it); `id` names the hidden copy
// made when the result has to cross file systems. Gives where the result is now, or the system's
// reason; on a failure the result stays where it was and no copy is left.
std::expected<std::filesystem::path, std::string> move_result(const std::filesystem::path& result,
                                                              const std::filesystem::path& folder,
                                                              const std::string& id);

}  // namespace kivo::queue
