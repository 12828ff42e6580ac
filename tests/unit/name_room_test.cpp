// How long a name a folder takes: its file system's limit, and what its path leaves of the
// system's; for a job, in its temporary folder and in the deepest folder its result may be saved in.
#include "queue/name_room.h"

#include <gtest/gtest.h>

#include "fs/name_limit.h"
#include "queue/job_temp.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// A folder under `base` whose path is `bytes` long (not made).
fs::path folder_of(const fs::path& base, std::size_t bytes) {
  fs::path folder = base;
  while (folder.native().size() + 1 + 200 < bytes) folder /= std::string(200, 'd');
  const std::size_t left = bytes - folder.native().size() - 1;
  return folder / std::string(left, 'e');
}

TEST(NameRoom, AFolderGivesItsFileSystemsLimitUntilItsPathLeavesLess) {
  testing::TempDir dir;
  const std::size_t limit = kivo::fs::name_limit(dir.path());
  EXPECT_EQ(kivo::fs::name_room(dir.path()), limit);
  EXPECT_EQ(kivo::fs::name_room(dir / "not/made/yet"), limit) << "asked through the folder above it";
  struct Case {
    std::size_t path_bytes;
    std::size_t room;
  } cases[] = {
      {3000, limit},
      {4095 - 1 - limit, limit},
      {3952, 142},  // 4095 less the path and its '/'
      {4093, 1},
      {4094, 0},
      {5000, 0},
  };
  for (const auto& c : cases) {
    const fs::path folder = folder_of(dir.path(), c.path_bytes);
    ASSERT_EQ(folder.native().size(), c.path_bytes);
    EXPECT_EQ(kivo::fs::name_room(folder), c.room) << c.path_bytes;
  }
}

TEST(NameRoom, ARelativeFolderCountsAsItsWholePath) {
  const fs::path deep = folder_of(fs::current_path(), 4000);
  EXPECT_EQ(kivo::fs::name_room(fs::relative(deep)), kivo::fs::name_room(deep));
  EXPECT_EQ(kivo::fs::name_room(deep), 94u);
}

// The result of a job waits in <dir>/.kivo-temp/<id> and is then saved in <dir>, in its category
// folder ("Compressed", the longest) and its playlist's folder: the deeper of the two decides.
TEST(NameRoom, AJobsNamesFitItsTemporaryFolderAndTheDeepestItMayBeSavedIn) {
  testing::TempDir dir;
  const fs::path deep = folder_of(dir.path(), 3900);
  queue::Job job;
  job.id = "18c0ffee000";
  job.dir = deep.string();
  const std::size_t in_temp = 4095 - queue::job_temp_dir(deep, job.id).native().size() - 1;
  EXPECT_EQ(queue::job_name_room(job), in_temp) << "the temporary folder is the deeper one";

  job.autoDir = true;
  job.playlist = std::string(40, 'p');
  EXPECT_EQ(queue::job_name_room(job), 4095 - (deep / "Compressed" / job.playlist).native().size() - 1);

  job.playlist = "?" + std::string(100, 'p');  // named as the save names the folder
  EXPECT_EQ(queue::job_name_room(job), 4095 - (deep / "Compressed" / ("_" + std::string(79, 'p'))).native().size() - 1);
}

}  // namespace
}  // namespace kivo
