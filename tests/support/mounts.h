#pragma once
// Real mounts for tests (a full disk, a read-only folder): made only in a user and mount
// namespace of the test's own (CTest runs such tests under `unshare -rm`), never in the machine's.
#include <sys/mount.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace kivo::testing {

// Whether this test may mount: only in a user namespace of its own (never the machine's, where
// the identity map covers every id), and only where the mount succeeds.
inline bool may_mount() {
  std::ifstream map("/proc/self/uid_map");
  std::string line;
  std::getline(map, line);
  if (line.find("4294967295") != std::string::npos) return false;
  TempDir probe;
  if (::mount("tmpfs", probe.path().c_str(), "tmpfs", 0, "size=64k") != 0) return false;
  ::umount2(probe.path().c_str(), MNT_DETACH);
  return true;
}

}  // namespace kivo::testing
