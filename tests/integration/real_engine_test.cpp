// The worker with the real engine (Debian's yt-dlp) downloading a clip that ffmpeg makes here and
// a loopback server serves: the command line it builds must be one the engine accepts, and the
// markers it prints must carry the job to done.
#include <gtest/gtest.h>

#include "fs/name_limit.h"
#include "queue/job_temp.h"
#include "queue/name_room.h"
#include "support/folder_server.h"
#include "support/media_files.h"
#include "support/worker_harness.h"
#include "workers/engine_args.h"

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


  // A page titled `title` (written as HTML text) showing the clip, at /<page>.
  static void write_page(const fs::path& site, const std::string& page, const std::string& title) {
    testing::write_file(site / page, "<!DOCTYPE html><html><head><title>" + title +
                                         "</title></head><body><video controls><source src=\"clip.mp4\" "
                                         "type=\"video/mp4\"></video></body></html>");
  }

  // Runs a video job for `url` saved into `folder` (sorted into categories) to its end.
  std::optional<queue::Job> download(const std::string& id, const std::string& url, const fs::path& folder) {
    queue::Job j = make_job(id, "video", url);
    j.dir = folder.string();
    j.autoDir = true;
    start(j);
    if (!join(120s)) ADD_FAILURE() << "the download did not end";
    return job(id);
  }
};

std::string times(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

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

// Titles the engine would widen past a name's length or save as a hidden file: each download ends
// done under a name the disk takes and a file manager shows, and the job keeps the page's title.
TEST_F(RealEngineTest, AwkwardTitlesBecomeNamesTheDiskTakesAndShows) {
  const fs::path site = dir / "site";
  fs::create_directories(site);
  testing::make_bars_with_tone(site / "clip.mp4", 1, "160x120");
  struct Case {
    const char* what;
    std::string title;       // as the page's text
    std::string shown;       // the title the job shows starts so
    std::string name_start;  // the saved name starts so
  } cases[] = {
      {"150 question marks", times("?", 150), times("?", 150), times("\uFF1F", 50) + ".mp4"},
      {"the nine characters file names refuse", "a&quot;b*c:d&lt;e&gt;f?g|h/i\\j 12:30", "a\"b*c:d<e>f?g|h/i\\j 12:30",
       "a\uFF02b\uFF0Ac\uFF1Ad\uFF1Ce\uFF1Ef\uFF1Fg\uFF5Ch\u29F8i\u29F9j 12_30"},
      {"a leading dot", ".hidden clip", ".hidden clip", "hidden clip"},
      {"a way out of the folder", "../../evil", "../../evil", "\u29F8..\u29F8evil"},
  };
  testing::FolderServer server(site);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string page = "page" + std::to_string(i) + ".html";
    write_page(site, page, c.title);
    const auto done = download("t" + std::to_string(i), server.url("/" + page), downloads());
    ASSERT_TRUE(done);
    ASSERT_EQ(done->status, queue::JobStatus::done) << done->error;
    EXPECT_TRUE(done->title.starts_with(c.shown)) << done->title;
    const fs::path file = done->file;
    const std::string name = file.filename().string();
    EXPECT_EQ(file.parent_path(), downloads() / "Videos");
    EXPECT_TRUE(name.starts_with(c.name_start)) << name;
    EXPECT_TRUE(name.ends_with(".mp4")) << name;
    EXPECT_LE(name.size(), 255u);
    EXPECT_GT(fs::file_size(file), 1000u);
  }
}

// A download folder whose path is 3,952 bytes long: the title gives up what the path cannot hold,
// and the video ends done there.
TEST_F(RealEngineTest, ADeepFolderKeepsAsMuchOfTheTitleAsItsPathHolds) {
  const fs::path site = dir / "site";
  fs::create_directories(site);
  testing::make_bars_with_tone(site / "clip.mp4", 1, "160x120");
  write_page(site, "long.html", "Deep " + times("x", 200));
  testing::FolderServer server(site);

  fs::path deep = dir / "deep";
  while (deep.native().size() + 201 < 3952) deep /= times("d", 200);
  deep /= times("e", 3952 - deep.native().size() - 1);
  ASSERT_EQ(deep.native().size(), 3952u);
  queue::Job j = make_job("deep", "video", "");
  j.dir = deep.string();
  j.autoDir = true;
  const std::size_t title_bytes = engine_title_bytes(queue::job_name_room(j), false);
  ASSERT_GE(title_bytes, kShortestTitle);

  const auto done = download("deep", server.url("/long.html"), deep);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, queue::JobStatus::done) << done->error;
  EXPECT_EQ(fs::path(done->file).filename(), ("Deep " + times("x", 200)).substr(0, title_bytes) + ".mp4");
  EXPECT_EQ(fs::path(done->file).parent_path(), deep / "Videos");
  EXPECT_GT(fs::file_size(done->file), 1000u);
}

}  // namespace
}  // namespace kivo::workers
