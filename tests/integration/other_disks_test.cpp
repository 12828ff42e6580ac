// Saving onto the disks users have: an exFAT stick mounted through FUSE (no rename that refuses a
// taken name, no hard links), a Torrents folder that is a link to another disk, and a FAT card
// that refuses every change of mode. The whole program (web shell) with Debian's aria2c, yt-dlp
// and ffmpeg against stand-ins on loopback, on disks each test makes and mounts itself in a mount
// namespace of its own (CTest runs these under `unshare -mn`: real mounts as the machine's root,
// and nothing but loopback for the torrents, which announce to public trackers).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "queue/finishing.h"
#include "support/event_stream.h"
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
using testing::names_in;
using namespace std::chrono_literals;

const char* const kPrograms[] = {"/usr/bin/aria2c", "/usr/bin/yt-dlp", "/usr/bin/ffmpeg", "/usr/bin/ffprobe"};

// The names in `folder` but for the temporary folders' .kivo-temp.
std::set<std::string> saved_in(const fs::path& folder) {
  auto names = names_in(folder);
  names.erase(".kivo-temp");
  return names;
}

// Fills the disk holding `folder` up to its last byte.
void fill_disk(const fs::path& folder) {
  platform::os::UniqueFd out(::open((folder / "ballast").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const std::string block(1 << 20, 'x');
  for (std::size_t size = block.size(); size > 0 && out.valid(); size /= 8)
    while (::write(out.get(), block.data(), size) > 0) {
    }
}

class OtherDisksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::own_mount_namespace())
      GTEST_SKIP() << "mounts its disks only as root in a mount namespace of its own (unshare -m)";
    for (const char* p : kPrograms)
      if (!fs::exists(p)) GTEST_SKIP() << p << " is not installed";
    prepare_home(home.path(), {{"turbo", false}});
    // Brings loopback up where it is all there is; the torrents run only there.
    alone = testing::alone_on_loopback();
  }

  // Makes `at` a home for the program: its tools linked to Debian's, and its settings (`settings`
  // besides the download folder <at>/Downloads). Gives its data folder.
  static fs::path prepare_home(const fs::path& at, Value settings) {
    const fs::path own = at / ".local/share/net.kivo.dizadidoru";
    fs::create_directories(own / "bin");
    for (const char* p : kPrograms) fs::create_symlink(p, own / "bin" / fs::path(p).filename());
    settings["autostartInitialized"] = true;
    settings["maxConcurrent"] = 6;
    settings["downloadDir"] = (at / "Downloads").string();
    testing::write_file(own / "settings.json", settings.dump());
    return own;
  }

  // A disk of `kind` (of `megabytes`) mounted on `at`; nothing (with the failure added) when it
  // could not be.
  static std::unique_ptr<FuseDisk> disk(FuseDisk::Kind kind, const fs::path& at, unsigned megabytes = 64) {
    auto d = std::make_unique<FuseDisk>(kind, at, megabytes);
    if (d->error().empty()) return d;
    ADD_FAILURE() << d->error();
    return nullptr;
  }

  // The job `id` as the program lists it; null while it lists none.
  static Value listed(testing::Program& program, const std::string& id) {
    const Value state = program.invoke("get_state");
    for (const auto& job : state["value"]["jobs"])
      if (job["id"] == id) return job;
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

  // A torrent of a folder "Show" of two files (one in a subfolder), its pieces served by the web
  // seed of `server` at /seed/: its routes are added to `routes`, the torrent is at /show.torrent.
  // Gives its files, path in the folder and bytes.
  std::vector<std::pair<std::string, std::string>> serve_show_torrent(Value& routes) {
    std::vector<std::pair<std::string, std::string>> files = {
        {"e01.bin", testing::generated_body(600'000)}, {"extras/notes.txt", "what the show is about\n"}};
    for (const auto& [path, content] : files) {
      testing::write_file(home / "seed" / "Show" / path, content);
      routes.push_back({{"path", "/seed/Show/" + path}, {"file", (home / "seed" / "Show" / path).string()}, {"range", true}});
    }
    const fs::path torrent = home / "show.torrent";
    testing::write_file(torrent, testing::web_seed_folder_torrent("Show", files, server.url("/seed/")));
    routes.push_back({{"path", "/show.torrent"}, {"file", torrent.string()}});
    return files;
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

  Value routes = Value::array();
  const auto files = serve_show_torrent(routes);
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

// A save cut short, held at the rename that would end it and then ended by a kill -9 or a quit:
// on an exFAT stick between the claim of the name (an empty file of the program's own) and the
// rename over it, and onto another disk once its copy is there under a hidden name. The next
// start shows the job at 100 % with its size (its whole part waits) and takes back the claim and
// the copy; then a resume saves the file under its own name, and a removal (with its file or
// without) leaves nothing of it.
TEST_F(OtherDisksTest, ASaveCutShortLeavesNothingBehindOnceTheProgramStartsAgain) {
  enum class Onto { exfat_stick, other_disk };
  enum class End { kill, quit };
  enum class Then { resume, remove, remove_with_file };
  const struct {
    const char* what;
    Onto onto;
    End end;
    Then then;
  } cases[] = {
      {"exFAT: killed between the claim and the rename, resumed", Onto::exfat_stick, End::kill, Then::resume},
      {"exFAT: killed between the claim and the rename, removed with its file", Onto::exfat_stick, End::kill,
       Then::remove_with_file},
      {"another disk: killed with its copy there, resumed", Onto::other_disk, End::kill, Then::resume},
      {"another disk: quit with its copy there, removed", Onto::other_disk, End::quit, Then::remove},
  };
  constexpr std::size_t kFile = 3'000'000;
  server.routes(Value::array({{{"path", "/report.pdf"}, {"size", kFile}, {"range", true}}}));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path at = home / ("case" + std::to_string(++n));
    prepare_home(at, {{"turbo", false}});
    std::unique_ptr<FuseDisk> stick;
    std::optional<testing::SmallDisk> other;
    Value file = item(server.url("/report.pdf"), "file");
    std::map<std::string, std::optional<std::string>> hold = {{"LD_PRELOAD", KIVO_HOLD_RENAME},
                                                              {"KIVO_HOLD_MARKER", (at / "held").string()}};
    fs::path folder;  // where the file is saved
    if (c.onto == Onto::exfat_stick) {
      stick = disk(FuseDisk::Kind::exfat, at / "Stick");
      ASSERT_TRUE(stick);
      folder = at / "Stick" / "KIVO";
      file["dir"] = folder.string();
      hold["KIVO_HOLD_CALL"] = "rename";
    } else {
      other.emplace(at / "Other", "16m");
      ASSERT_EQ(other->error(), "");
      fs::create_directories(at / "Downloads");
      fs::create_directory_symlink(at / "Other", at / "Downloads" / "Documents");
      folder = at / "Downloads" / "Documents";
      hold["KIVO_HOLD_CALL"] = "renameat2";
      hold["KIVO_HOLD_FROM_END"] = ".kivo-part";
    }
    hold["KIVO_HOLD_INTO"] = folder.string();

    std::string id;
    {
      testing::Program program(at, {}, hold);
      const Value added = program.invoke("add_downloads", Value{{"items", Value::array({file})}}.dump());
      ASSERT_EQ(added["ok"], true) << added.dump();
      id = added["value"][0].get<std::string>();
      ASSERT_TRUE(testing::eventually([&] { return fs::exists(at / "held"); }, 120s))
          << "the save was never reached: " << listed(program, id).dump();
      ::kill(static_cast<pid_t>(program.child().pid()), c.end == End::kill ? SIGKILL : SIGTERM);
      EXPECT_EQ(program.child().wait().value_or(-1), c.end == End::kill ? 128 + SIGKILL : 0);
    }
    if (c.onto == Onto::exfat_stick) {
      ASSERT_EQ(saved_in(folder), std::set<std::string>{"report.pdf"});
      ASSERT_EQ(fs::file_size(folder / "report.pdf"), 0u) << "the claim is what the save left";
    } else {
      ASSERT_TRUE(fs::exists(folder / ("." + id + ".kivo-part"))) << "the copy is what the save left";
    }

    testing::Program program(at);
    Value waiting;
    ASSERT_TRUE(testing::eventually([&] { return (waiting = listed(program, id)).is_object(); }))
        << program.invoke("get_state").dump();
    EXPECT_EQ(waiting["status"], "paused");
    EXPECT_EQ(waiting["progress"], 100) << "its whole part waits";
    EXPECT_EQ(waiting["downloaded"], kFile);
    EXPECT_EQ(waiting["total"], kFile);
    EXPECT_TRUE(testing::eventually([&] { return saved_in(folder).empty(); })) << "the start took back nothing";

    if (c.then == Then::resume) {
      ASSERT_EQ(program.invoke("resume", Value{{"id", id}}.dump())["ok"], true);
      const auto jobs = ended(program, Value::array({id}));
      ASSERT_EQ(jobs.size(), 1u);
      ASSERT_EQ(jobs[0]["status"], "done") << jobs[0].dump();
      EXPECT_EQ(jobs[0]["file"], (folder / "report.pdf").string());
      EXPECT_TRUE(testing::read_file(folder / "report.pdf") == testing::generated_body(kFile));
      EXPECT_EQ(saved_in(folder), std::set<std::string>{"report.pdf"});
    } else {
      const Value removed =
          program.invoke("remove", Value{{"id", id}, {"deleteFile", c.then == Then::remove_with_file}}.dump());
      ASSERT_EQ(removed["ok"], true) << removed.dump();
      EXPECT_TRUE(testing::eventually([&] { return !listed(program, id).is_object(); }));
      EXPECT_TRUE(saved_in(folder).empty());
    }
    EXPECT_TRUE(testing::eventually([&] { return !fs::exists(queue::job_temp_dir(file.value("dir", (at / "Downloads").string()), id)); }))
        << "its temporary folder went with the job's end";
  }
}

// Downloads onto FUSE disks end right or say why, and read back right once the disk is mounted
// again. A FAT card's FUSE driver garbles or refuses bytes written out of order, and a file written
// on from where an earlier run ended. There a direct file over 16 connections is fetched on one
// connection from its first byte, also after a pause, a quit or a kill -9 halfway, and reads back
// as the server's bytes; after such a move the engine's stream of segments and its clip, and a
// torrent, start over from their first byte, their bars back at 0, and end done: the stream
// decodes clean, the clip holds the server's media, the torrent's file the server's bytes. A
// torrent of several files ends done as a folder there (that driver empties a folder it renames,
// so the folder is filled file by file). On an exFAT stick, which takes a file written on, the
// paused clip and torrent go on from their parts and their bars from where they stood. A download
// onto a full exFAT stick fails with the reason its temporary folder could not be made.
TEST_F(OtherDisksTest, DownloadsOntoFuseDisksEndRightOrSayWhy) {
  if (!alone) GTEST_SKIP() << "runs only in a network namespace of its own (unshare -n)";
  enum class Road { direct_file, folder_torrent, full_disk, engine_stream, engine_clip, seeded_file };
  enum class Move { none, pause_resume, pause_quit_start_resume, kill_start_resume };
  using Kind = FuseDisk::Kind;
  const struct {
    const char* what;
    Kind kind;
    Road road;
    Move move = Move::none;
    double at = 40;  // how far the download is (%) when the move comes; the clip is caught at its cut
    bool turbo = true;  // the setting (a FAT card takes the engine's download on one connection anyway)
  } cases[] = {
      {"a direct file over 16 connections onto a FAT card", Kind::fat, Road::direct_file},
      {"the same, paused and resumed", Kind::fat, Road::direct_file, Move::pause_resume},
      {"the same, paused, quit, started and resumed", Kind::fat, Road::direct_file, Move::pause_quit_start_resume},
      {"the same, killed, started and resumed", Kind::fat, Road::direct_file, Move::kill_start_resume},
      {"the engine's stream onto a FAT card, paused and resumed at 30 %", Kind::fat, Road::engine_stream,
       Move::pause_resume, 30},
      {"the same at 70 %", Kind::fat, Road::engine_stream, Move::pause_resume, 70},
      {"the engine's clip onto a FAT card, paused and resumed", Kind::fat, Road::engine_clip, Move::pause_resume},
      {"the same, paused, quit, started and resumed", Kind::fat, Road::engine_clip, Move::pause_quit_start_resume},
      {"the same, killed, started and resumed", Kind::fat, Road::engine_clip, Move::kill_start_resume},
      {"a torrent onto a FAT card, paused and resumed", Kind::fat, Road::seeded_file, Move::pause_resume},
      {"the engine's clip onto an exFAT stick through its own downloader, paused and resumed", Kind::exfat,
       Road::engine_clip, Move::pause_resume, 40, false},
      {"a torrent onto an exFAT stick, paused and resumed", Kind::exfat, Road::seeded_file, Move::pause_resume},
      {"a torrent of several files onto a FAT card", Kind::fat, Road::folder_torrent},
      {"a direct file onto a full exFAT stick", Kind::exfat, Road::full_disk},
  };
  // Some five seconds over one connection: long enough to be caught halfway.
  constexpr std::size_t kFile = 30 << 20;
  Value routes =
      Value::array({{{"path", "/big.bin"}, {"size", kFile}, {"range", true}, {"piece", 65536}, {"pace", 0.01}}});
  const auto files = serve_show_torrent(routes);
  // A torrent of one file, whose web seed sends it over some seconds.
  constexpr std::size_t kSeeded = 8 << 20;
  const fs::path torrent = home / "movie.torrent";
  testing::write_file(torrent,
                      testing::web_seed_torrent("movie.bin", testing::generated_body(kSeeded), server.url("/movie.bin")));
  routes.push_back({{"path", "/movie.bin"}, {"size", kSeeded}, {"range", true}, {"piece", 32768}, {"pace", 0.02}});
  routes.push_back({{"path", "/movie.torrent"}, {"file", torrent.string()}});
  // The engine's stream: ten segments of whole 4 KiB blocks, one ready every half second (the
  // engine asks for eight at once), so that its part ends where a block does whenever it is caught.
  constexpr unsigned kSegments = 10;
  const fs::path stream = testing::make_hls_stream(home / "stream", kSegments, 3);
  routes.push_back({{"path", "/stream/index.m3u8"},
                    {"file", stream.string()},
                    {"headers", Value::array({Value::array({"Content-Type", "application/vnd.apple.mpegurl"})})}});
  for (unsigned i = 0; i < kSegments; ++i) {
    const std::string name = "seg" + std::to_string(i) + ".ts";
    routes.push_back({{"path", "/stream/" + name},
                      {"file", (home / "stream" / name).string()},
                      {"headers", Value::array({Value::array({"Content-Type", "video/mp2t"})})},
                      {"delay", 0.5 * i}});
  }
  // The engine's clip: after its look at the link, the first answer ends at a 64 KiB mark near
  // 40 %, and the engine's request for the rest waits 15 s (it gives up after 20): it is caught
  // with its part ending there, where a block of the disk ends.
  const fs::path clip = testing::make_bars_with_tone(home / "clip.mp4", 20);
  const std::size_t cut = fs::file_size(clip) * 2 / 5 / 65536 * 65536;
  ASSERT_GT(cut, 0u);
  const std::string rest = "bytes=" + std::to_string(cut) + "-";
  const Value clip_route = {{"path", "/clip.mp4"},
                            {"file", clip.string()},
                            {"range", true},
                            {"headers", Value::array({Value::array({"Content-Type", "video/mp4"})})}};
  auto clip_answer = [&](Value more) {
    Value route = clip_route;
    for (const auto& [key, value] : more.items()) route[key] = value;
    return route;
  };
  routes.push_back(clip_answer({{"once", true}}));
  routes.push_back(clip_answer({{"once", true}, {"cut", cut}}));
  routes.push_back(clip_answer({{"once", true}, {"when_range", rest}, {"delay", 15}}));
  routes.push_back(clip_route);
  const std::string clip_media = testing::stream_hashes(clip);

  // One case in <home>/case<n>; a failure ends that case alone.
  auto run_case = [&](const auto& c, int n) {
    server.routes(routes);  // the clip's answers once more, and a log of this case alone
    const fs::path at = home / ("case" + std::to_string(n));
    prepare_home(at, {{"turbo", c.turbo}, {"connections", 16}});
    auto mounted = disk(c.kind, at / "Card", c.road == Road::full_disk ? 16 : 64);
    ASSERT_TRUE(mounted);
    const fs::path folder = at / "Card" / "Saved";
    if (c.road == Road::full_disk) fill_disk(at / "Card");
    Value job;
    switch (c.road) {
      case Road::direct_file:
      case Road::full_disk: job = item(server.url("/big.bin"), "file"); break;
      case Road::folder_torrent: job = item(server.url("/show.torrent"), "torrent"); break;
      case Road::seeded_file: job = item(server.url("/movie.torrent"), "torrent"); break;
      case Road::engine_stream: job = item(server.url("/stream/index.m3u8"), "video"); break;
      case Road::engine_clip: job = item(server.url("/clip.mp4"), "video"); break;
    }
    job["dir"] = folder.string();
    auto program = std::make_unique<testing::Program>(at);
    std::vector<Value> jobs;
    std::size_t resumed_from = 0;  // the first request of the log after the resume
    double lowest = 100;           // the bar's lowest while running after the resume
    if (c.move == Move::none) {
      jobs = download(*program, Value::array({job}));
    } else {
      const Value added = program->invoke("add_downloads", Value{{"items", Value::array({job})}}.dump());
      ASSERT_EQ(added["ok"], true) << added.dump();
      const std::string id = added["value"][0].get<std::string>();
      double caught_at = 0;
      ASSERT_TRUE(testing::eventually([&] {
        const Value now = listed(*program, id);
        if (!now.is_object() || now["status"] != "running") return false;
        caught_at = now["progress"].get<double>();
        if (c.road != Road::engine_clip) return caught_at >= c.at;
        for (const auto& request : server.log())
          if (request["headers"].value("range", "") == rest) return true;
        return false;
      })) << listed(*program, id).dump();
      auto paused = [&] { return listed(*program, id)["status"] == "paused"; };
      if (c.move == Move::kill_start_resume) {
        ::kill(static_cast<pid_t>(program->child().pid()), SIGKILL);
        (void)program->child().wait();
      } else {
        ASSERT_EQ(program->invoke("pause", Value{{"id", id}}.dump())["ok"], true);
        ASSERT_TRUE(testing::eventually(paused)) << listed(*program, id).dump();
        if (c.move == Move::pause_quit_start_resume) {
          ::kill(static_cast<pid_t>(program->child().pid()), SIGTERM);
          ASSERT_EQ(program->child().wait().value_or(-1), 0);
        }
      }
      if (c.move != Move::pause_resume) {
        program.reset();
        program = std::make_unique<testing::Program>(at);
        ASSERT_TRUE(testing::eventually(paused)) << listed(*program, id).dump();
      }
      const double stood_at = listed(*program, id)["progress"].get<double>();
      testing::EventStream events(program->base(), program->token());
      resumed_from = server.log().size();
      ASSERT_EQ(program->invoke("resume", Value{{"id", id}}.dump())["ok"], true);
      jobs = ended(*program, Value::array({id}));
      for (const auto& e : events.events())
        if (e.name == "job" && e.data["id"] == id && e.data["status"] == "running")
          lowest = std::min(lowest, e.data["progress"].get<double>());
      // Where the part goes on, so does the bar; where it starts over, the bar shows it.
      if (c.kind == Kind::exfat) {
        EXPECT_GE(lowest, stood_at - 5) << "the bar went back; it was caught at " << caught_at << " %";
      } else {
        EXPECT_LT(lowest, 1) << "the bar never went back; it was caught at " << caught_at << " %";
      }
    }
    ASSERT_EQ(jobs.size(), 1u);
    const Value& end = jobs[0];
    // What reached the disk, read as the next mount of the card reads it.
    program.reset();
    ASSERT_TRUE(mounted->remount()) << mounted->error();
    const Value log = server.log();
    switch (c.road) {
      case Road::direct_file: {
        ASSERT_EQ(end["status"], "done") << end.dump();
        EXPECT_TRUE(testing::read_file(end["file"].get<std::string>()) == testing::generated_body(kFile))
            << "the file differs";
        for (const auto& request : log) {
          const std::string range = request["headers"].value("range", "");
          EXPECT_TRUE(range.empty() || range.starts_with("bytes=0-")) << "fetched out of order: " << range;
        }
        break;
      }
      case Road::engine_stream:
        ASSERT_EQ(end["status"], "done") << end.dump();
        EXPECT_EQ(testing::decode_errors(end["file"].get<std::string>()), "");
        break;
      case Road::engine_clip:
        ASSERT_EQ(end["status"], "done") << end.dump();
        EXPECT_EQ(testing::stream_hashes(end["file"].get<std::string>()), clip_media);
        {
          // After the resume the engine looks at the link, then fetches the rest where its part
          // goes on, else the whole clip.
          std::vector<std::string> ranges;
          for (std::size_t i = resumed_from; i < log.size(); ++i) ranges.push_back(log[i]["headers"].value("range", ""));
          EXPECT_EQ(ranges, (std::vector<std::string>{"", c.kind == Kind::exfat ? rest : ""}));
        }
        break;
      case Road::seeded_file:
        ASSERT_EQ(end["status"], "done") << end.dump();
        EXPECT_TRUE(testing::read_file(end["file"].get<std::string>()) == testing::generated_body(kSeeded))
            << "the file differs";
        if (c.kind == Kind::exfat) {
          for (std::size_t i = resumed_from; i < log.size(); ++i)
            EXPECT_FALSE(log[i]["headers"].value("range", "").starts_with("bytes=0-")) << "not gone on from its part";
        }
        break;
      case Road::folder_torrent:
        ASSERT_EQ(end["status"], "done") << end.dump();
        EXPECT_EQ(end["file"], (folder / "Show").string());
        for (const auto& [path, content] : files)
          EXPECT_TRUE(testing::read_file(folder / "Show" / path) == content) << path;
        EXPECT_EQ(saved_in(folder), std::set<std::string>{"Show"}) << "no copy under a hidden name";
        break;
      case Road::full_disk:
        ASSERT_EQ(end["status"], "error") << end.dump();
        EXPECT_EQ(end["error"], "Could not write to " + queue::job_temp_dir(folder, end["id"].get<std::string>()).string() +
                                    ": No space left on device");
        break;
    }
    EXPECT_FALSE(fs::exists(folder / ".kivo-temp"));
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_case(c, ++n);
  }
}

}  // namespace
}  // namespace kivo
