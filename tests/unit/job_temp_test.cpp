// The job's temporary folder: made private, and made again when another job's cleanup removes an
// empty .kivo-temp at the wrong moment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "queue/job_temp.h"
#include "support/temp_dir.h"

namespace kivo::queue {
namespace {

using kivo::testing::TempDir;

TEST(JobTempTest, CreatingSurvivesOtherJobsRemovingAnEmptyKivoTemp) {
  TempDir dir;
  std::atomic<int> failures{0};
  auto churn = [&](const std::string& prefix) {
    for (int i = 0; i < 400; ++i) {
      const Job j{.id = prefix + std::to_string(i), .dir = dir.path().string()};
      if (!create_job_temp(j.dir, j.id)) ++failures;
      delete_job_temp(j);  // .kivo-temp goes whenever it is left empty
    }
  };
  std::thread a(churn, "a"), b(churn, "b"), c(churn, "c");
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(JobTempTest, RefusesNamesOutsideItsFolderAndForeignFolders) {
  TempDir dir;
  for (const char* id : {"", ".", "..", "a/b"}) EXPECT_FALSE(create_job_temp(dir.path(), id).has_value()) << id;
  EXPECT_FALSE(create_job_temp("", "abc").has_value());
  // A file where .kivo-temp should be.
  kivo::testing::write_file(dir / "files" / ".kivo-temp", "x");
  EXPECT_FALSE(create_job_temp(dir / "files", "abc").has_value());
  // The job's error names the folder and the reason of the first step that failed.
  kivo::testing::write_file(dir / "plain", "a file where a folder should be");
  const struct {
    std::filesystem::path job_dir;
    std::string reason;
  } refused[] = {
      {dir / "files", "Not a directory"},         // .kivo-temp is a file
      {dir / "plain" / "sub", "Not a directory"},  // the job's folder cannot be made
  };
  for (const auto& r : refused) {
    const auto failed = create_job_temp(r.job_dir, "abc");
    ASSERT_FALSE(failed.has_value()) << r.job_dir;
    EXPECT_EQ(failed.error(), "Could not write to " + job_temp_dir(r.job_dir, "abc").string() + ": " + r.reason);
  }
  auto made = create_job_temp(dir.path(), "abc");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, job_temp_dir(dir.path(), "abc"));
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(JobTempDir, IsASharedHiddenFolderThenTheJobId) {
  EXPECT_EQ(job_temp_dir("/home/u/Videos", "job-7"), std::filesystem::path("/home/u/Videos/.kivo-temp/job-7"));
  hide_folder("/nonexistent/.kivo-temp");  // nothing to do on Linux, and never reports anything
}

}  // namespace
}  // namespace kivo::queue
