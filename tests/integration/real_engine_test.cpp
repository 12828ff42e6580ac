// The worker with the real engine (Debian's yt-dlp) downloading a clip that ffmpeg makes here and
// a loopback server serves: the command line it builds must be one the engine accepts, and the
// markers it prints must carry the job to done.
#include <gtest/gtest.h>

#include "queue/job_temp.h"
#include "support/folder_server.h"
#include "support/media_files.h"
#include "support/worker_harness.h"

namespace kivo::workers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kEngine = "/usr/bin/yt-dlp";
const fs::path kFfmpeg = "/usr/bin/ffmpeg";
const fs::path kFfprobe = "/usr/bin/ffprobe";

class RealEngineTest : public ::testing::Test, public testing::WorkerHarness {
 protected:
  void SetUp() override {
    for (const auto& tool : {kEngine, kFfmpeg, kFfprobe})
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    install_tool("yt-dlp", kEngine);
    install_tool("ffmpeg", kFfmpeg);
    install_tool("ffprobe", kFfprobe);
  }

};

TEST_F(RealEngineTest, DownloadsALoopbackClipToDone) {
  const fs::path media = dir / "media";
  fs::create_directories(media);
  testing::make_bars_with_tone(media / "clip.mp4", 2, "160x120");
  testing::FolderServer server(media);

  queue::Job j = make_job("r1", "video", server.url("/clip.mp4"));
  j.autoDir = true;
  start(j);
  ASSERT_TRUE(join(120s));

  auto done = job("r1");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, queue::JobStatus::done) << done->error;
  EXPECT_EQ(done->file, (downloads() / "Videos" / "clip.mp4").string());
  EXPECT_GT(fs::file_size(done->file), 1000u);
  EXPECT_EQ(done->title, "clip");
  EXPECT_EQ(done->site, "Generic");
  EXPECT_FALSE(fs::exists(queue::job_temp_dir(j.dir, j.id)));
  auto events = job_events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const queue::Job& e) { return e.downloaded > 0; }));
}

}  // namespace
}  // namespace kivo::workers
