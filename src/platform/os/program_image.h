#pragma once
// The running program's own file and its replacement by exec. Any thread.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kivo::platform::os {

// The running program's path, as the system reports it (/proc/self/exe).
std::expected<std::filesystem::path, std::string> running_program_path();

// Replaces this process by `program` with `args` as its whole argv (argv[0] included): every
// descriptor above 2 is made close-on-exec first, so the new program inherits only the standard
// streams. Returns only when the exec failed, with the system's reason.
std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace kivo::platform::os
