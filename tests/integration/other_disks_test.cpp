// Saving onto the disks users have: an exFAT stick mounted through FUSE (no rename that refuses a
// taken name, no hard links), a Torrents folder that is a link to another disk, and a FAT card
// that refuses every change of mode. The whole program (web shell) with Debian's aria2c, yt-dlp
// and ffmpeg against stand-ins on loopback, on disks each test makes and mounts itself in a mount
// namespace of its own (CTest runs these under `unshare -mn`: real mounts as the machine's root,
// and nothing but loopback for the torrents, which announce to public trackers).
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include "queue/finishing.h"
#include "support/folder_server.h"
#include "support/fuse_disks.h"
#include "support/file_server.h"
#include "support/media_files.h"
#include "support/mounts.h"
#include "support/program.h"
#include "support/queue_world.h"
#include "support/temp_dir.h"
#include "support/web_seed_torrent.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::FuseDisk;
using namespace std::chrono_literals;

const char* const kPrograms[] = {"/usr/bin/aria2c", "/usr/bin/yt-dlp", "/usr/bin/ffmpeg", "/usr/bin/ffprobe"};

// The names in `folder`, hidden ones included.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

class OtherDisksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::own_mount_namespace())
      GTEST_SKIP() << "mounts its disks only as root in a mount namespace of its own (unshare -m)";
    for (const char* p : kPrograms)
      if (!fs::exists(p)) GTEST_SKIP() << p << " is not installed";
    fs::create_directories(data / "bin");
    for (const char* p : kPrograms) fs::create_symlink(p, data / "bin" / fs::path(p).filename());
    testing::write_file(data / "settings.json", Value{{"autostartInitialized", true},
                                                      {"turbo", false},
                                                      {"maxConcurrent", 6},
                                                      {"downloadDir", downloads.string()}}
                                                    .dump());
    // Brings loopback up where it is all there is; the torrents run only there.
    alone = testing::alone_on_loopback();
  }

  // A disk of `kind` mounted on `at`; nothing (with the failure added) when it could not be.
  static std::unique_ptr<FuseDisk> disk(FuseDisk::Kind kind, const fs::path& at) {
    auto d = std::make_unique<FuseDisk>(kind, at);
    if (d->error().empty()) return d;
    ADD_FAILURE() << d->error();
    return nullptr;
  }

  // Adds `items` as the page adds them and waits for each to end; gives them as they ended.
  static std::vector<Value> download(testing::Program& program, const Value& items) {
    const Value added = program.invoke("add_downloads", Value{{"items", items}}.dump());
    EXPECT_EQ(added["ok"], true) << added.dump();
    return ended(program, added["value"]);
  }
  static std::vector<Value> ended(testing::Program& program, const Value& ids) {
    std::vector<Value> jobs;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      jobs.clear();
      const Value listed = program.invoke("get_state")["value"]["jobs"];
      for (const auto& job : listed)
        for (const auto& id : ids)
          if (job["id"] == id && (job["status"] == "done" || job["status"] == "error")) jobs.push_back(job);
      if (jobs.size() == ids.size()) return jobs;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "still at work: " << ids.dump() << " " << program.invoke("get_state")["value"]["jobs"].dump();
    return jobs;
  }

  static Value item(const std::string& url, const std::string& kind) {
    return {{"url", url}, {"kind", kind}, {"quality", kind == "video" ? "best" : ""}, {"format", kind == "video" ? "mp4" : ""}};
  }

  testing::TempDir home;
  fs::path data = home / ".local/share/net.kivo.dizadidoru";
  fs::path downloads = home / "Downloads";
  testing::FileServer server;
  bool alone = false;
};

// A direct file (twice, so the second takes the next free name), a video the engine finds on a
// page, and a torrent, each downloaded to a folder on an exFAT stick: each ends done with its file
// there, and the stick holds nothing else (no temporary folder, no claim left behind).
TEST_F(OtherDisksTest, ADirectFileAVideoAndATorrentEndDoneOnAnExfatStick) {
  if (!alone) GTEST_SKIP() << "runs only in a network namespace of its own (unshare -n)";
  const fs::path stick = home / "Stick";
  auto mounted = disk(FuseDisk::Kind::exfat, stick);
  ASSERT_TRUE(mounted);
  const fs::path folder = stick / "KIVO";

  constexpr std::size_t kFile = 300'000, kMovie = 700'000;
  const fs::path torrent = home / "movie.torrent";
  testing::write_file(torrent,
                      testing::web_seed_torrent("movie.bin", testing::generated_body(kMovie), server.url("/movie.bin")));
  server.routes(Value::array({{{"path", "/report.pdf"}, {"size", kFile}, {"range", true}},
                              {{"path", "/movie.bin"}, {"size", kMovie}, {"range", true}},
                              {{"path", "/movie.torrent"}, {"file", torrent.string()}}}));
  const fs::path site = home / "site";
  fs::create_directories(site);
  testing::make_bars_with_tone(site / "clip.mp4", 2, "160x120");
  testing::write_file(site / "watch.html",
                      "<!DOCTYPE html><html><head><title>Loopback Clip</title></head><body>"
                      "<video controls><source src=\"clip.mp4\" type=\"video/mp4\"></video></body></html>");
  testing::FolderServer pages(site);

  testing::Program program(home.path());
  Value file = item(server.url("/report.pdf"), "file");
  file["dir"] = folder.string();
  Value video = item(pages.url("/watch.html"), "video");
  video["dir"] = folder.string();
  Value movie = item(server.url("/movie.torrent"), "torrent");
  movie["dir"] = folder.string();
  const auto jobs = download(program, Value::array({file, file, video, movie}));
  ASSERT_EQ(jobs.size(), 4u);
  std::set<std::string> files;
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.dump());
    ASSERT_EQ(job["status"], "done");
    const fs::path saved = job["file"].get<std::string>();
    EXPECT_EQ(saved.parent_path(), folder);
    files.insert(saved.filename().string());
    if (job["kind"] == "video") {
      EXPECT_GT(fs::file_size(saved), 1000u);
    } else {
      EXPECT_TRUE(testing::read_file(saved) == testing::generated_body(job["kind"] == "file" ? kFile : kMovie));
    }
  }
  EXPECT_TRUE(files.contains("report.pdf") && files.contains("report (1).pdf")) << testing::read_file(data / "jobs.json");
  EXPECT_EQ(names_in(folder), files) << "nothing else is left on the stick";
}

// Jobs finishing files and folders of one name at once on an exFAT stick, where the name is
// claimed with an entry of the program's own before the result is renamed over it: each keeps a
// name of its own, none replaces another's, and no claim is left behind.
TEST_F(OtherDisksTest, SavesOfOneNameAtOnceOnAnExfatStickNeverReplaceEachOther) {
  const fs::path stick = home / "Stick";
  auto mounted = disk(FuseDisk::Kind::exfat, stick);
  ASSERT_TRUE(mounted);
  testing::QueueWorld w([&](settings::Settings& s) { s.downloadDir = (stick / "KIVO").string(); });
  constexpr int kRounds = 4, kThreads = 6;
  std::vector<queue::Job> jobs;
  for (int i = 0; i < kRounds * kThreads; ++i) {
    const bool folder = i % 2 == 1;
    queue::Job j = w.put(queue::Job{.id = "r" + std::to_string(i), .kind = folder ? "torrent" : "video",
                                    .dir = (stick / "KIVO").string(), .status = queue::JobStatus::running});
    const auto temp = queue::job_temp_dir(j.dir, j.id);
    testing::write_file(folder ? temp / "Show" / "e01.bin" : temp / "clip.mp4", "content " + j.id);
    jobs.push_back(j);
  }
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      const queue::Job& j = jobs[round * kThreads + t];
      const auto result = queue::job_temp_dir(j.dir, j.id) / (j.kind == "torrent" ? "Show" : "clip.mp4");
      threads.emplace_back([&w, &j, result] { queue::finish_job(*w.m, j, result); });
    }
    for (auto& t : threads) t.join();
  }
  std::set<std::string> saved;
  for (const auto& j : queue::jobs_snapshot(*w.m)) {
    ASSERT_EQ(j.status, queue::JobStatus::done) << j.id << " " << j.error;
    EXPECT_EQ(fs::path(j.file).parent_path(), stick / "KIVO");
    saved.insert(fs::path(j.file).filename().string());
    const fs::path file = j.kind == "torrent" ? fs::path(j.file) / "e01.bin" : fs::path(j.file);
    EXPECT_EQ(testing::read_file(file), "content " + j.id) << "each job's result is its own";
  }
  EXPECT_EQ(saved.size(), jobs.size());
  EXPECT_EQ(names_in(stick / "KIVO"), saved) << "no claim is left behind";
}

// A torrent of several files ends as a folder; its Torrents folder is a link to another disk: the
// folder is copied there whole, ends done, and neither its copy under a hidden name nor its
// temporary folder stays.
TEST_F(OtherDisksTest, AFolderTorrentEndsDoneInATorrentsFolderOnAnotherDisk) {
  if (!alone) GTEST_SKIP() << "runs only in a network namespace of its own (unshare -n)";
  const fs::path other = home / "Other";
  testing::SmallDisk small(other, "16m");
  ASSERT_EQ(small.error(), "");
  fs::create_directories(downloads);
  fs::create_directory_symlink(other, downloads / "Torrents");

  const std::vector<std::pair<std::string, std::string>> files = {
      {"e01.bin", testing::generated_body(600'000)}, {"extras/notes.txt", "what the show is about\n"}};
  Value routes = Value::array();
  for (const auto& [path, content] : files) {
    testing::write_file(home / "seed" / "Show" / path, content);
    routes.push_back({{"path", "/seed/Show/" + path}, {"file", (home / "seed" / "Show" / path).string()}, {"range", true}});
  }
  const fs::path torrent = home / "show.torrent";
  testing::write_file(torrent, testing::web_seed_folder_torrent("Show", files, server.url("/seed/")));
  routes.push_back({{"path", "/show.torrent"}, {"file", torrent.string()}});
  server.routes(routes);

  testing::Program program(home.path());
  const auto jobs = download(program, Value::array({item(server.url("/show.torrent"), "torrent")}));
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(jobs[0]["status"], "done") << jobs[0].dump();
  EXPECT_EQ(jobs[0]["file"], (downloads / "Torrents" / "Show").string());
  for (const auto& [path, content] : files)
    EXPECT_TRUE(testing::read_file(other / "Show" / path) == content) << path;
  EXPECT_EQ(names_in(other), std::set<std::string>{"Show"}) << "no copy under a hidden name is left";
  EXPECT_FALSE(fs::exists(downloads / ".kivo-temp")) << "the temporary folder went with the job's end";
}

// A FAT card whose folders show 0755 and which refuses every change of mode, as a desktop mounts
// FAT: a direct file downloaded into a folder on it, one whose Documents folder is a link to it
// (copied across file systems), and a conversion of a film on it, each end done there.
TEST_F(OtherDisksTest, DownloadsAndAConversionEndDoneOnAFatCardThatRefusesModes) {
  const fs::path card = home / "Card";
  auto mounted = disk(FuseDisk::Kind::fat, card);
  ASSERT_TRUE(mounted);
  fs::create_directories(card / "Documents");
  fs::create_directories(downloads);
  fs::create_directory_symlink(card / "Documents", downloads / "Documents");
  const fs::path film = testing::make_bars_with_tone(home / "film.mp4", 3, "160x120");
  testing::write_file(card / "film.mp4", testing::read_file(film));

  constexpr std::size_t kFile = 200'000;
  server.routes(Value::array({{{"path", "/report.pdf"}, {"size", kFile}, {"range", true}}}));
  testing::Program program(home.path());
  Value onto_card = item(server.url("/report.pdf"), "file");
  onto_card["dir"] = (card / "Saved").string();
  const auto jobs = download(program, Value::array({onto_card, item(server.url("/report.pdf"), "file")}));
  ASSERT_EQ(jobs.size(), 2u);
  std::set<std::string> files;
  for (const auto& job : jobs) {
    ASSERT_EQ(job["status"], "done") << job.dump();
    files.insert(job["file"].get<std::string>());
    EXPECT_TRUE(testing::read_file(job["file"].get<std::string>()) == testing::generated_body(kFile));
  }
  EXPECT_EQ(files, (std::set<std::string>{(card / "Saved" / "report.pdf").string(),
                                          (downloads / "Documents" / "report.pdf").string()}));
  // The FUSE program lets go of what a rename replaced once its last holder has closed it.
  EXPECT_TRUE(testing::eventually([&] { return names_in(card / "Documents") == std::set<std::string>{"report.pdf"}; }))
      << "no copy under a hidden name";

  const Value converted =
      program.invoke("convert_media", Value{{"id", nullptr}, {"path", (card / "film.mp4").string()}, {"preset", "mp3_128"}, {"section", nullptr}}.dump());
  ASSERT_EQ(converted["ok"], true) << converted.dump();
  const auto conversion = ended(program, Value::array({converted["value"]}));
  ASSERT_EQ(conversion.size(), 1u);
  ASSERT_EQ(conversion[0]["status"], "done") << conversion[0].dump();
  EXPECT_EQ(fs::path(conversion[0]["file"].get<std::string>()).parent_path(), card);
  EXPECT_GT(fs::file_size(conversion[0]["file"].get<std::string>()), 1000u);
  EXPECT_FALSE(fs::exists(card / ".kivo-temp"));
}

}  // namespace
}  // namespace kivo
