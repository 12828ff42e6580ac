#pragma once
// What the driver serving a folder's disk is known to do wrong, for the saves that would suffer
// from it. Told by the driver the mount table names for the folder's file system: a few writes to
// try cannot tell (the FUSE FAT driver takes a short probe written out of order, then garbles or
// refuses a long download written so), and a folder it renames reports success with its contents
// gone. The kernel's own file systems have none of these faults. Any thread; reads the mount
// table each time.
#include <filesystem>
#include <string_view>

namespace kivo::fs {

struct DiskFaults {
  // Bytes written past others not yet written are garbled or refused; so is a file a downloader
  // writes on from where an earlier run ended.
  bool writes_out_of_order = false;
  bool folder_renames = false;       // a folder renamed loses what it holds

  bool operator==(const DiskFaults&) const = default;
};

// The faults of the disk holding `folder` (asked through the nearest folder above it that
// exists); none where nothing can tell.
DiskFaults disk_faults(const std::filesystem::path& folder);

// The faults of a FUSE driver by the name its mount gives: a mount line's file system type
// ("fuse.fusefat", "fuseblk.fusefat") names it, else its source does.
DiskFaults fuse_driver_faults(std::string_view fs_type, std::string_view source);

// The file system type and source of the mount of device `major`:`minor` in a mountinfo text
// (proc(5)); empty when no line names it.
struct MountSource {
  std::string_view fs_type, source;
};
MountSource mount_of_device(std::string_view mountinfo, unsigned major, unsigned minor);

}  // namespace kivo::fs
