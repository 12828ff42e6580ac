// Which disks the saves treat as unable to take writes out of order or folder renames: told by
// the FUSE driver the mount table names.
#include <gtest/gtest.h>

#include "fs/disk_faults.h"
#include "support/temp_dir.h"

namespace kivo::fs {
namespace {

constexpr std::string_view kMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "66 46 0:40 / /media/card rw,nosuid,nodev,relatime shared:7 - fuse.fusefat fusefat rw,user_id=0,group_id=0\n"
    "67 46 0:41 / /media/stick rw,nosuid,nodev,relatime - fuseblk exfat /dev/sdb1 rw,user_id=1000\n"
    "68 46 0:42 / /media/old rw - fuse fusefat rw,user_id=1000\n"
    "69 46 0:43 /sub /mnt/bound rw master:3 propagate_from:2 - fuseblk.fusefat /dev/sdc1 rw\n";

TEST(DiskFaultsTest, TheMountOfADeviceIsFoundInTheMountTable) {
  const struct {
    unsigned major, minor;
    std::string_view fs_type, source;
  } cases[] = {
      {8, 1, "ext4", "/dev/sda1"},
      {0, 40, "fuse.fusefat", "fusefat"},
      {0, 41, "fuseblk", "exfat"},
      {0, 42, "fuse", "fusefat"},
      {0, 43, "fuseblk.fusefat", "/dev/sdc1"},  // optional fields before the dash
      {0, 4, "", ""},                           // 0:4 is no prefix match for 0:40
      {9, 9, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + ":" + std::to_string(c.minor));
    const MountSource found = mount_of_device(kMountinfo, c.major, c.minor);
    EXPECT_EQ(found.fs_type, c.fs_type);
    EXPECT_EQ(found.source, c.source);
  }
  EXPECT_EQ(mount_of_device("garbage without fields\n\n", 0, 40).fs_type, "");
}

TEST(DiskFaultsTest, OnlyTheFuseFatDriverIsKnownToFail) {
  const DiskFaults fat{.writes_out_of_order = true, .folder_renames = true};
  const struct {
    std::string_view fs_type, source;
    DiskFaults expected;
  } cases[] = {
      {"fuse.fusefat", "fusefat", fat},
      {"fuseblk.fusefat", "/dev/sdc1", fat},
      {"fuse", "fusefat", fat},  // no subtype: the source names the driver
      {"fuseblk", "exfat", {}},
      {"fuse.sshfs", "fusefat", {}},  // the type's driver wins over a source of that name
      {"fuse.exfat", "/dev/sdb1", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fs_type) + " " + std::string(c.source));
    EXPECT_EQ(fuse_driver_faults(c.fs_type, c.source), c.expected);
  }
}

TEST(DiskFaultsTest, AKernelFileSystemHasNone) {
  testing::TempDir dir;
  EXPECT_EQ(disk_faults(dir.path()), DiskFaults{});
  EXPECT_EQ(disk_faults(dir / "not" / "made" / "yet"), DiskFaults{}) << "asked through the folder above";
}

}  // namespace
}  // namespace kivo::fs
