#include "tools/cleanup.h"

#include <unistd.h>

#include <algorithm>

#include "platform/os/process.h"

namespace kivo::tools {
namespace {

namespace stdfs = std::filesystem;

// True when `path` lies inside `folder` (component by component, after normalising both).
bool inside(const stdfs::path& path, const stdfs::path& folder) {
  const auto p = path.lexically_normal();
  const auto f = folder.lexically_normal();
  auto [fit, pit] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return fit == f.end() || (fit->empty() && std::next(fit) == f.end());
}

bool in_use_by_a_child(const stdfs::path& folder) {
  return std::ranges::any_of(platform::os::running_programs(),
                             [&](const stdfs::path& program) { return inside(program, folder); });
}

}  // namespace

void cleanup_tool_leftovers(ToolsState& state) {
  const auto in_use = dir_folders_in_use(load_tool_versions(state.tools_dir));
  std::error_code ec;
  stdfs::directory_iterator it(state.tools_dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    const auto path = state.tools_dir / name;
    // unlink, not remove: a folder that happens to hold ".old-" in its name is left alone.
    if (name.find(".old-") != std::string::npos) (void)::unlink(path.c_str());
    std::error_code st_ec;
    const auto status = stdfs::symlink_status(path, st_ec);
    if (st_ec || !stdfs::is_directory(status) || !name.starts_with("yt-dlp-")) continue;
    if (std::ranges::find(in_use, name) != in_use.end() || in_use_by_a_child(path)) continue;
    stdfs::remove_all(path, st_ec);
  }
}

}  // namespace kivo::tools
