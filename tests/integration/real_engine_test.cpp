// The worker with the real engine (Debian's yt-dlp) downloading a clip that ffmpeg makes here and
// a loopback server serves: the command line it builds must be one the engine accepts, and the
// markers it prints must carry the job to done.
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/os/process.h"
#include "queue/job_temp.h"
#include "support/worker_harness.h"

namespace kivo::workers {
namespace {

namespace fs = std::filesystem;
namespace os = platform::os;
using namespace std::chrono_literals;

const fs::path kEngine = "/usr/bin/yt-dlp";
const fs::path kFfmpeg = "/usr/bin/ffmpeg";
const fs::path kFfprobe = "/usr/bin/ffprobe";

// The first line a child prints, read byte by byte so nothing after it is taken.
std::string first_line(const os::UniqueFd& fd) {
  std::string line;
  char c;
  while (::read(fd.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

class RealEngineTest : public ::testing::Test, public testing::WorkerHarness {
 protected:
  void SetUp() override {
    for (const auto& tool : {kEngine, kFfmpeg, kFfprobe})
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    install_tool("yt-dlp", kEngine);
    install_tool("ffmpeg", kFfmpeg);
    install_tool("ffprobe", kFfprobe);
  }

  // Two seconds of test picture and tone as an mp4.
  void make_clip(const fs::path& file) {
    os::Command ffmpeg{.program = kFfmpeg,
                       .args = {"-v", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-f",
                                "lavfi", "-i", "sine=duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                "aac", "-shortest", file.string()}};
    auto child = os::spawn(ffmpeg);
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(child->wait().value_or(-1), 0);
  }

  // Starts the loopback server for `folder`; gives its port.
  int serve(const fs::path& folder) {
    os::Command server{.program = "/usr/bin/python3",
                       .args = {testing::fake_program("serve_folder.py").string(), folder.string()},
                       .stdout_to = os::Output::pipe};
    auto child = os::spawn(server);
    if (!child) return 0;
    auto out = child->take_stdout();
    server_.emplace(std::move(*child));
    const std::string port = first_line(out);
    return port.empty() ? 0 : std::stoi(port);
  }

 private:
  std::optional<os::Child> server_;  // killed with its group when the test ends
};

TEST_F(RealEngineTest, DownloadsALoopbackClipToDone) {
  const fs::path media = dir / "media";
  fs::create_directories(media);
  make_clip(media / "clip.mp4");
  const int port = serve(media);
  ASSERT_GT(port, 0);

  queue::Job j = make_job("r1", "video", "http://127.0.0.1:" + std::to_string(port) + "/clip.mp4");
  j.autoDir = true;
  const auto started = std::chrono::steady_clock::now();
  start(j);
  ASSERT_TRUE(join(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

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
