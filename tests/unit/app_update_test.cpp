// Installing the program's update against the download queue: the resume list it writes (merged
// with one an earlier attempt left), the downloads it stops, and everything put back when the new
// program cannot be started.
#include "app/app_update.h"

#include <gtest/gtest.h>

#include "queue/pump.h"
#include "support/queue_world.h"
#include "support/stored_package.h"
#include "support/zip_builder.h"

namespace kivo::app {
namespace {

using namespace kivo::testing;
using queue::Job;
using queue::JobStatus;

// A failed restart must put the old program back, resume only the jobs the install stopped, and
// release the install claim.
TEST(AppUpdateTest, AFailedRestartPutsBackTheProgramAndResumesExactlyTheListedJobs) {
  // With one download at a time, pumping starts only "a". That leaves "b" queued and "c" paused by
  // the user, the three states the install must treat differently.
  QueueWorld w([](settings::Settings& s) { s.maxConcurrent = 1; });
  w.put(Job{.id = "a"});
  w.put(Job{.id = "b"});
  w.put(Job{.id = "c", .status = JobStatus::paused});
  queue::pump_queue(*w.m);
  // Waiting for the child to start ensures the install meets a download that is really running and
  // must stop it.
  ASSERT_TRUE(w.workers->wait_child("a"));
  // The expected list at restart keeps this earlier "x" first and appends the jobs of this attempt
  // after it.
  write_file(w.dir / "resume-after-update.json", R"(["x"])");  // an earlier attempt's

  AppState state;
  state.data_dir = w.dir.path();
  state.downloads = w.m;
  SelfUpdate self;
  self.program = w.dir / "app" / "kivo-video-dizadidoru";
  write_file(self.program, "old program");
  const auto package = w.dir / "new.zip";
  write_zip(package, {zip_file("kivo-video-dizadidoru", "new program", 0755)});
  const auto packages = w.dir / "packages";
  std::filesystem::create_directories(packages);
  std::string list_at_restart, program_at_restart;
  std::vector<JobStatus> statuses_at_restart;
  std::vector<std::string> packages_at_restart{"(no restart)"};
  // The hook snapshots the package folder, the resume list, the program file and every job's
  // status at the moment of restart. It then returns a reason, which drives the put-back path.
  self.restart = [&] {
    packages_at_restart = open_files_in(packages);
    list_at_restart = read_file(w.dir / "resume-after-update.json");
    program_at_restart = read_file(self.program);
    for (auto id : {"a", "b", "c"}) statuses_at_restart.push_back(*w.status(id));
    return std::string("no such program");
  };

  // While the first claim is held, a second one is refused.
  ASSERT_TRUE(claim_install(self));
  EXPECT_FALSE(claim_install(self)) << "one install at a time";
  const auto failure = install_and_restart(state, self, stored_package(packages, read_file(package)));

  EXPECT_EQ(failure, "The new version could not be started: no such program");
  EXPECT_EQ(packages_at_restart, std::vector<std::string>{}) << "the unpacked package's file is gone before the restart";
  // "a" was running and "b" was waiting, so both are listed. "c" was paused by the user and is
  // left out.
  EXPECT_EQ(list_at_restart, R"(["x","a","b"])");
  EXPECT_EQ(program_at_restart, "new program");
  // The running "a" is paused for the restart, while "b" stays queued rather than being paused
  // too.
  EXPECT_EQ(statuses_at_restart, (std::vector<JobStatus>{JobStatus::paused, JobStatus::queued, JobStatus::paused}));

  // After the failure the old program is back and the resume list is removed.
  EXPECT_EQ(read_file(self.program), "old program");
  EXPECT_FALSE(std::filesystem::exists(w.dir / "resume-after-update.json"));
  // The queue runs again: the paused job resumes and starts, the user's paused job stays.
  EXPECT_TRUE(w.workers->wait_started(2));
  EXPECT_EQ(w.status("c"), JobStatus::paused);
  EXPECT_TRUE(claim_install(self)) << "the claim ended with the failure";
}

TEST(AppUpdateTest, APackageThatCannotBeInstalledLeavesTheQueueRunning) {
  QueueWorld w;
  AppState state;
  state.data_dir = w.dir.path();
  state.downloads = w.m;
  SelfUpdate self;
  self.program = w.dir / "app" / "kivo-video-dizadidoru";
  write_file(self.program, "old program");
  // The hook returns a message that would surface in the failure if the restart were ever reached.
  self.restart = [] { return std::string("must not be reached"); };

  ASSERT_TRUE(claim_install(self));
  // The package is stored in the program's own folder, so the check below also proves the refused
  // package left nothing open there.
  const auto failure = install_and_restart(state, self, stored_package(w.dir / "app", "not a zip"));
  EXPECT_NE(failure.find("not a ZIP archive"), std::string::npos) << failure;
  EXPECT_EQ(open_files_in(w.dir / "app"), std::vector<std::string>{}) << "the refused package is gone";
  EXPECT_EQ(read_file(w.dir / "app" / "kivo-video-dizadidoru"), "old program");

  // A new job that starts after the failure shows the install did not leave the queue stopped.
  w.put(Job{.id = "later"});
  queue::pump_queue(*w.m);
  EXPECT_TRUE(w.workers->wait_started(1)) << "new downloads start after the failed install";
}

}  // namespace
}  // namespace kivo::app
