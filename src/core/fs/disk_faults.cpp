#include "fs/disk_faults.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <array>
#include <string>

#include "platform/os/file_io.h"

namespace kivo::fs {
namespace {

struct KnownDriver {
  std::string_view name;
  DiskFaults faults;
};

// FUSE drivers whose faults were seen: fusefat refuses writes into a stretch not yet written (or
// leaves wrong bytes there), and its rename of a folder leaves the folder empty.
constexpr std::array<KnownDriver, 1> kKnownDrivers = {{
    {"fusefat", {.writes_out_of_order = true, .folder_renames = true}},
}};

// The nearest folder at or above `folder` that exists, its statfs and stat; false when none can be read.
bool nearest_existing(const std::filesystem::path& folder, struct statfs& fs_info, struct stat& st) {
  std::filesystem::path at = folder;
  for (;;) {
    if (::statfs(at.c_str(), &fs_info) == 0 && ::stat(at.c_str(), &st) == 0) return true;
    if (!at.has_relative_path()) return false;
    at = at.parent_path();
  }
}

// The space-separated fields of one line.
template <std::size_t N>
std::size_t split_fields(std::string_view line, std::array<std::string_view, N>& out) {
  std::size_t n = 0;
  while (n < N) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find(' ');
    out[n++] = line.substr(0, end);
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return n;
}

}  // namespace

DiskFaults fuse_driver_faults(std::string_view fs_type, std::string_view source) {
  std::string_view driver = source;
  for (std::string_view base : {"fuse.", "fuseblk."})
    if (fs_type.starts_with(base) && fs_type.size() > base.size()) driver = fs_type.substr(base.size());
  for (const auto& known : kKnownDrivers)
    if (known.name == driver) return known.faults;
  return {};
}

MountSource mount_of_device(std::string_view mountinfo, unsigned major, unsigned minor) {
  const std::string device = std::to_string(major) + ":" + std::to_string(minor);
  while (!mountinfo.empty()) {
    const auto end = mountinfo.find('\n');
    const std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    std::array<std::string_view, 3> head{};
    if (split_fields(line, head) < 3 || head[2] != device) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::array<std::string_view, 2> tail{};
    if (split_fields(line.substr(dash + 3), tail) < 2) continue;
    return {tail[0], tail[1]};
  }
  return {};
}

DiskFaults disk_faults(const std::filesystem::path& folder) {
  struct statfs fs_info {};
  struct stat st {};
  if (!nearest_existing(folder, fs_info, st)) return {};
  // Only a FUSE driver is told apart; the kernel's own file systems take both.
  if (fs_info.f_type != FUSE_SUPER_MAGIC) return {};
  const auto mountinfo = platform::os::read_file("/proc/self/mountinfo", 16u << 20);
  if (!mountinfo) return {};
  const MountSource mount = mount_of_device(*mountinfo, major(st.st_dev), minor(st.st_dev));
  return fuse_driver_faults(mount.fs_type, mount.source);
}

}  // namespace kivo::fs
