// Finishing, failing and retrying jobs: where results land, free names, concurrent finishes,
// notifications, failure texts and the retries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "queue/finishing.h"
#include "queue/job_commands.h"
#include "queue/result_move.h"
#include "queue/save_trail.h"
#include "support/queue_world.h"
#include "text/clean.h"

namespace kivo::queue {
namespace {

using kivo::testing::QueueWorld;
using kivo::testing::read_file;
using kivo::testing::TempDir;
using kivo::testing::write_file;

// A running job with a result in its temporary folder (a file, or a folder holding one file).
Job with_result(QueueWorld& w, Job j, const std::string& name, const std::string& content, bool folder = false) {
  // Only empty fields are filled in, so a case that sets its own folder or kind keeps it. The job
  // is marked running so that it is finished as a job in the middle of its run would be.
  if (j.dir.empty()) j.dir = w.downloads().string();
  if (j.kind.empty()) j.kind = "video";
  j.status = JobStatus::running;
  // The job as stored by the world is what gets returned and what the temporary folder is built
  // from, so later lookups by its id match.
  const Job& put = w.put(j);
  const auto result = job_temp_dir(put.dir, put.id) / name;
  // With folder set, the path called name becomes a folder holding inside.bin, so the finish has
  // to move a whole folder rather than a single file.
  write_file(folder ? result / "inside.bin" : result, content);
  return put;
}

// This is the same path with_result wrote, and the tests hand it to finish_job as the result's
// location.
std::filesystem::path result_of(const Job& j, const std::string& name) {
  return job_temp_dir(j.dir, j.id) / name;
}

// Each case runs in its own QueueWorld, so no earlier result can take a name a later case expects.
// With autoDir the category follows the extension first and the job kind otherwise: "Song.MP3" of
// kind video lands in Music, "movie" of kind video in Videos, and "track" of kind audio in Music.
TEST(FinishingTest, ResultLandsInItsCategoryAndPlaylistFolder) {
  struct Case {
    const char* name;
    const char* kind;
    bool auto_dir;
    bool folder;
    std::string playlist;
    std::string expected;  // relative to the download folder
  };
  // The playlist name holds characters a file name may not have. The expected folder is whatever
  // text::sanitize_file_name gives at 80 bytes, so the test does not fix the cleaned spelling
  // itself.
  const std::string odd_playlist = "Best: of / 2024?";
  // Leading dots are expected to go: ".hidden clip.mkv" lands as "hidden clip.mkv" and ". Show
  // S02" as "Show S02", while ".hidden" is expected as "download.hidden". A playlist of only
  // spaces adds no folder.
  const Case cases[] = {
      {"Song.MP3", "video", true, false, "", "Music/Song.MP3"},
      {"archive.tar.gz", "file", true, false, "", "Compressed/archive.tar.gz"},
      {"track", "audio", true, false, "", "Music/track"},
      {"movie", "video", true, false, "", "Videos/movie"},
      {"data.xyz", "file", true, false, "", "Other/data.xyz"},
      {".hidden", "file", true, false, "", "Other/download.hidden"},  // never a hidden file
      {".hidden clip.mkv", "torrent", true, false, "", "Videos/hidden clip.mkv"},
      {"Report.PDF", "video", true, false, "", "Documents/Report.PDF"},
      {"Show S01", "torrent", true, true, "", "Torrents/Show S01"},
      {". Show S02", "torrent", true, true, "", "Torrents/Show S02"},
      {"clip.mp4", "video", false, false, "", "clip.mp4"},
      {"clip.mp4", "video", false, false, "  ", "clip.mp4"},
      {"clip.mp4", "video", false, false, odd_playlist,
       text::sanitize_file_name(odd_playlist, 80) + "/clip.mp4"},
      {"a.mp3", "audio", true, false, "Mix", "Music/Mix/a.mp3"},
  };
  // The counter gives each case a job id of its own.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    QueueWorld w;
    Job j = with_result(w, Job{.id = "j" + std::to_string(++n), .kind = c.kind, .playlist = c.playlist, .autoDir = c.auto_dir},
                        c.name, "12345", c.folder);
    // The result is the five bytes "12345" (inside inside.bin for the folder cases), so downloaded
    // and total are expected at 5 and progress at 100, whatever the job held before.
    finish_job(*w.m, j, result_of(j, c.name));
    auto done = w.job(j.id).value();
    EXPECT_EQ(done.status, JobStatus::done);
    EXPECT_EQ(done.file, (w.downloads() / c.expected).string());
    EXPECT_TRUE(std::filesystem::exists(w.downloads() / c.expected));
    EXPECT_EQ(done.downloaded, 5u);
    EXPECT_EQ(done.total, 5u);
    EXPECT_EQ(done.progress, 100.0);
    EXPECT_FALSE(std::filesystem::exists(w.temp_of(j.id)));
  }
}

// Three results with the same name go to one folder. The first takes clip.mp4 and the next get "
// (1)" and " (2)" before the extension. The content checks show that no later take overwrote an
// earlier one.
TEST(FinishingTest, TakenNamesGetTheNextFreeNumber) {
  QueueWorld w;
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    Job j = with_result(w, Job{.id = "c" + std::to_string(i)}, "clip.mp4", "take " + std::to_string(i));
    finish_job(*w.m, j, result_of(j, "clip.mp4"));
    files.push_back(std::filesystem::path(w.job(j.id)->file).filename().string());
  }
  EXPECT_EQ(files, (std::vector<std::string>{"clip.mp4", "clip (1).mp4", "clip (2).mp4"}));
  EXPECT_EQ(read_file(w.downloads() / "clip.mp4"), "take 0");
  EXPECT_EQ(read_file(w.downloads() / "clip (2).mp4"), "take 2");

  // A folder of that name counts as taken too, so a result without an extension is expected as
  // "notes (1)".
  std::filesystem::create_directories(w.downloads() / "notes");  // a folder takes the name too
  Job n = with_result(w, Job{.id = "n"}, "notes", "text");
  finish_job(*w.m, n, result_of(n, "notes"));
  EXPECT_EQ(w.job("n")->file, (w.downloads() / "notes (1)").string());
}

std::string repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// Each name is exactly 255 bytes and already taken, so the offered name needs " (1)" and a shorter
// stem to stay within 255 bytes. For example, 251 a's plus ".mp4" is 255 bytes; the 4 bytes of "
// (1)" cut the stem to 247 a's, and 247 + 4 + 4 = 255.
TEST(FinishingTest, ANameAtTheLengthLimitIsShortenedForItsNumber) {
  TempDir dir;
  const std::string e_acute = "\xC3\xA9";  // two bytes: a cut must never split it
  struct Case {
    std::string name;      // taken, 255 bytes long
    std::string expected;  // the free name offered
  };
  // In the second case, 254 bytes of é plus "y" is cut to 251 bytes, which would split the 126th
  // é. The cut goes back to 125 é (250 bytes), so with " (1)" the name is 254 bytes. In the third
  // case the number goes at the very end rather than before ".bbb…".
  const Case cases[] = {
      {std::string(251, 'a') + ".mp4", std::string(247, 'a') + " (1).mp4"},
      {repeat(e_acute, 127) + "y", repeat(e_acute, 125) + " (1)"},
      {"a." + std::string(253, 'b'), "a." + std::string(249, 'b') + " (1)"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.name.size(), 255u);
    write_file(dir / c.name, "taken");
    // An empty answer would mean that no free name was found.
    auto free = free_destination(dir.path(), c.name);
    ASSERT_TRUE(free) << c.name;
    EXPECT_EQ(free->filename().string(), c.expected);
    EXPECT_LE(free->filename().string().size(), 255u);
    // Writing to the offered name shows that the file system accepts its length and its bytes.
    write_file(*free, "second");  // the name is one the file system takes
    EXPECT_EQ(read_file(*free), "second");
  }
}

// Sixty results all named clip.mp4 are finished six at a time on parallel threads, over ten
// rounds. Each job's content names its own id, so a name given to two jobs would show up as a
// wrong or missing content.
TEST(FinishingTest, ConcurrentFinishesOfTheSameNameNeverOverwrite) {
  QueueWorld w;
  constexpr int kRounds = 10, kThreads = 6;
  std::vector<Job> jobs;
  for (int i = 0; i < kRounds * kThreads; ++i)
    jobs.push_back(with_result(w, Job{.id = "r" + std::to_string(i)}, "clip.mp4", "content " + std::to_string(i)));
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      const Job& j = jobs[round * kThreads + t];
      // j refers into jobs, which is not resized once filled, so the reference stays valid while
      // the threads run.
      threads.emplace_back([&w, &j] { finish_job(*w.m, j, result_of(j, "clip.mp4")); });
    }
    for (auto& t : threads) t.join();
  }
  std::set<std::string> contents, files;
  for (const auto& entry : std::filesystem::directory_iterator(w.downloads()))
    if (entry.is_regular_file()) contents.insert(read_file(entry.path()));
  // Every job must be done, and its file must hold its own text: job r7's file holds "content 7".
  for (const Job& j : jobs_snapshot(*w.m)) {
    EXPECT_EQ(j.status, JobStatus::done) << j.id << " " << j.error;
    files.insert(j.file);
    EXPECT_EQ(read_file(j.file), "content " + j.id.substr(1)) << "each job's file is its own";
  }
  // Sixty distinct contents among the regular files and sixty distinct recorded paths show that no
  // finish overwrote another.
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kRounds * kThreads));
  EXPECT_EQ(files.size(), static_cast<std::size_t>(kRounds * kThreads));
}

// A folder on a file system other than the test's (a tmpfs under /dev/shm), removed afterwards.
class OtherFileSystem {
 public:
  // A folder is made only when /dev/shm is writable and its device id differs from that of here,
  // so a move between the two cannot be a plain rename. Otherwise path_ stays empty and the tests
  // skip.
  explicit OtherFileSystem(const std::filesystem::path& here) {
    struct stat near {}, shm {};
    if (::access("/dev/shm", W_OK) != 0 || ::stat(here.c_str(), &near) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        near.st_dev == shm.st_dev)
      return;
    // mkdtemp rewrites the XXXXXX in place, which is why pattern is a mutable string and path_ is
    // set only when the call succeeds.
    std::string pattern = "/dev/shm/kivo-test-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  // Passing an error code keeps a failed removal from throwing out of a destructor.
  ~OtherFileSystem() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Empty where there is no second file system to move across.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Only direct entries are counted, with no recursion. The tests use this to check that no leftover
// copy sits beside the result.
std::size_t entries_in(const std::filesystem::path& folder) {
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
  return entries;
}

// The job's folder lies on another device while the result lies under the test folder, so
// finish_job cannot rename. The clip.mp4 already there pushes the result to "clip (1).mp4".
TEST(FinishingTest, AFileFromAnotherFileSystemIsCopiedWhole) {
  QueueWorld w;
  const OtherFileSystem other(w.dir.path());
  if (other.path().empty()) GTEST_SKIP() << "no second file system to move across";
  const auto target = other.path();
  write_file(target / "clip.mp4", "someone else's");

  // The job is put directly rather than through with_result, so its result sits outside any job
  // temporary folder and its path is passed as it is.
  w.put(Job{.id = "x", .dir = target.string(), .status = JobStatus::running});
  const auto result = w.dir / "result" / "clip.mp4";
  write_file(result, "the whole file");
  finish_job(*w.m, w.job("x").value(), result);
  auto done = w.job("x").value();
  ASSERT_EQ(done.status, JobStatus::done) << done.error;
  EXPECT_EQ(done.file, (target / "clip (1).mp4").string());
  EXPECT_EQ(read_file(target / "clip (1).mp4"), "the whole file");
  EXPECT_EQ(read_file(target / "clip.mp4"), "someone else's");
  EXPECT_FALSE(std::filesystem::exists(result));
  // The two entries are the earlier file and the copy, so nothing used during the transfer
  // remains.
  EXPECT_EQ(entries_in(target), 2u) << "no half-copied file is left behind";
}

// A torrent's folder whose Torrents folder is a link to another disk: copied there whole, under
// the next free name, its source gone.
TEST(FinishingTest, AFolderFromAnotherFileSystemIsCopiedWhole) {
  QueueWorld w;
  const OtherFileSystem other(w.dir.path());
  if (other.path().empty()) GTEST_SKIP() << "no second file system to move across";
  std::filesystem::create_directories(w.downloads());
  // The Torrents category folder is a link to the other file system. The autoDir result therefore
  // lands there, while the recorded path still goes through the link.
  std::filesystem::create_directory_symlink(other.path(), w.downloads() / "Torrents");
  // The existing Show folder pushes the result to "Show (1)".
  write_file(other.path() / "Show" / "someone else's.txt", "theirs");

  const Job j = w.put(Job{.id = "t", .kind = "torrent", .status = JobStatus::running, .autoDir = true});
  const auto result = w.temp_of("t") / "Show";
  write_file(result / "e01.bin", "episode one");
  write_file(result / "extras" / "notes.txt", "notes");
  // The empty subfolder checks that the copy keeps folders without files as well.
  std::filesystem::create_directories(result / "empty");
  finish_job(*w.m, j, result);
  auto done = w.job("t").value();
  ASSERT_EQ(done.status, JobStatus::done) << done.error;
  EXPECT_EQ(done.file, (w.downloads() / "Torrents" / "Show (1)").string());
  const auto copy = other.path() / "Show (1)";
  EXPECT_EQ(read_file(copy / "e01.bin"), "episode one");
  EXPECT_EQ(read_file(copy / "extras" / "notes.txt"), "notes");
  EXPECT_TRUE(std::filesystem::is_directory(copy / "empty"));
  // total is the bytes of all files in the folder: "episode one" is 11 and "notes" is 5, which
  // makes 16.
  EXPECT_EQ(done.total, 16u);
  EXPECT_EQ(read_file(other.path() / "Show" / "someone else's.txt"), "theirs");
  // The two entries are the earlier Show and the new Show (1).
  EXPECT_EQ(entries_in(other.path()), 2u) << "no half-copied folder is left behind";
  EXPECT_FALSE(std::filesystem::exists(w.temp_of("t")));
}

// Sets or clears a file's immutable flag; false where the file system or our rights refuse it.
bool set_immutable(const std::filesystem::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The flags are read first, so only the immutable bit changes and every other flag is written
  // back as it was.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// A file with the immutable flag can be neither renamed nor deleted. finish_job is expected to
// copy it in full and leave the source in place.
TEST(FinishingTest, AFileThatCannotBeRenamedIsCopied) {
  QueueWorld w;
  Job j = with_result(w, Job{.id = "i"}, "clip.mp4", "the whole file");
  const auto result = result_of(j, "clip.mp4");
  if (!set_immutable(result, true)) GTEST_SKIP() << "no immutable files here";
  // Clearing the flag in a destructor also runs when an assertion returns early, so the temporary
  // folders can still be removed afterwards.
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() { set_immutable(p, false); }
  } cleanup{result};

  finish_job(*w.m, j, result);
  auto done = w.job("i").value();
  ASSERT_EQ(done.status, JobStatus::done) << done.error;
  EXPECT_EQ(done.file, (w.downloads() / "clip.mp4").string());
  EXPECT_EQ(read_file(w.downloads() / "clip.mp4"), "the whole file");
  EXPECT_TRUE(std::filesystem::exists(result)) << "a source that cannot be deleted stays";
}

TEST(FinishingTest, AMoveThatFailsLeavesTheResultAndFailsTheJob) {
  QueueWorld w;
  // A regular file stands where the job's folder should be, so nothing can be made under it and
  // the move has to fail.
  write_file(w.dir / "blocked", "a file where the folder should be");
  // aria2c's last readout came before its end: the bar stood short of the whole file.
  Job j = w.put(Job{.id = "f", .dir = (w.dir / "blocked").string(), .status = JobStatus::running, .progress = 89,
                    .downloaded = 3, .total = 4});
  // Its temporary folder cannot live under a file either: the result lies somewhere else.
  const auto elsewhere = w.dir / "tmp-result" / "clip.mp4";
  write_file(elsewhere, "data");
  finish_job(*w.m, j, elsewhere);
  auto failed = w.job("f").value();
  EXPECT_EQ(failed.status, JobStatus::error);
  // Only the start of the message is checked, because what follows the colon is the system's
  // reason.
  EXPECT_TRUE(failed.error.starts_with("Could not save the file to " + (w.dir / "blocked").string() + ": "))
      << failed.error;
  // The failed save leaves the result where it was, so its data is kept.
  EXPECT_EQ(read_file(elsewhere), "data");
  EXPECT_EQ(failed.stage, "");
  EXPECT_EQ(failed.eta, -1);
  // The file was whole: what failed is its save, and the bar says so.
  EXPECT_EQ(failed.progress, 100);
  // downloaded is raised to total: 3 of 4 becomes 4 of 4.
  EXPECT_EQ(failed.downloaded, 4u);
  EXPECT_EQ(failed.total, 4u);
}

// A save cut short (a kill between the claim of a name and the rename over it, or during the copy
// to another disk) left an empty claim or a hidden copy in the folder: the job's next save takes
// them back and takes the name, and so does the job's removal ("delete file" too). An empty file
// that no record names (another program's) is never taken.
TEST(FinishingTest, WhatASaveCutShortLeftGoesAtTheNextSaveOrTheRemoval) {
  // The three endings are another save, a removal that keeps the file, and a removal that deletes
  // it.
  enum class Then { save, remove, remove_with_file };
  struct Case {
    const char* what;
    bool claim, copy, recorded;
    Then then;
    std::set<std::string> left;  // in the download folder, besides .kivo-temp
  };
  // The hidden copy's name comes from hidden_copy_name for job "k", the same name the trail
  // records.
  const std::string copy = hidden_copy_name("k");
  const Case cases[] = {
      {"a claim, then the next save", true, false, true, Then::save, {"clip.mp4"}},
      {"a hidden copy, then the next save", false, true, true, Then::save, {"clip.mp4"}},
      {"a claim and a hidden copy, then a removal", true, true, true, Then::remove, {}},
      {"a claim, then a removal deleting the file", true, false, true, Then::remove_with_file, {}},
      {"another program's empty file, then the next save", true, false, false, Then::save,
       {"clip.mp4", "clip (1).mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QueueWorld w;
    Job j = with_result(w, Job{.id = "k"}, "clip.mp4", "the film");
    // The SaveTrail written in the job's temporary folder is what marks the leftovers as this
    // job's. In the unrecorded case the same empty clip.mp4 is written with no trail.
    if (c.recorded) {
      SaveTrail trail(w.temp_of(j.id), j.id);
      if (c.copy) trail.copy(w.downloads());
      if (c.claim) trail.claim(w.downloads() / "clip.mp4");
    }
    // A claim is an empty file, and a cut-short copy is a partial content of the result: "the fi"
    // of "the film".
    if (c.claim) write_file(w.downloads() / "clip.mp4", "");
    if (c.copy) write_file(w.downloads() / copy, "the fi");
    if (c.then == Then::save) {
      finish_job(*w.m, j, result_of(j, "clip.mp4"));
      const Job done = w.job(j.id).value();
      ASSERT_EQ(done.status, JobStatus::done) << done.error;
      EXPECT_EQ(read_file(done.file), "the film");
      // With a trail, the claim is taken back and the result gets clip.mp4 itself. Without one,
      // the empty file stays and the result takes "clip (1).mp4", as the last case's left set
      // shows.
      if (c.recorded) {
        EXPECT_EQ(done.file, (w.downloads() / "clip.mp4").string());
      }
    } else {
      // As the next start finds a job whose save was cut short: paused, its part kept.
      w.m->with_jobs([&](JobQueue& q) { q.jobs.edit(q.jobs.find(j.id)).status = JobStatus::paused; });
      // The flag asks for the job's file to be deleted as well. In both removal cases no claim or
      // copy is left behind.
      ASSERT_TRUE(remove_job(*w.m, j.id, c.then == Then::remove_with_file));
      EXPECT_FALSE(w.job(j.id));
    }
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(w.downloads()))
      if (e.path().filename() != ".kivo-temp") names.insert(e.path().filename().string());
    EXPECT_EQ(names, c.left);
    EXPECT_FALSE(std::filesystem::exists(w.temp_of(j.id)));
  }
}

// What the run left (a conversion's parts and list, its analysis file) is gone by the time the
// job is told done: a quit that comes at once finds nothing left to delete.
TEST(FinishingTest, TheJobIsToldDoneOnlyOnceItsTemporaryDataIsGone) {
  QueueWorld w;
  const auto info = w.dir / "info" / "c.json";
  write_file(info, "{}");
  Job j = with_result(w, Job{.id = "c", .kind = "convert", .infoFile = info.string()}, "film.mp4", "joined");
  // These are the files a conversion leaves in its temporary folder beside the result.
  for (const char* left : {"part0.mp4", "part1.mp4", "audio.m4a", "parts.txt"}) write_file(w.temp_of("c") / left, "x");
  std::vector<bool> left_when_done;
  // on_emit sees each event as it is sent. When a "job" event with status done goes out, it
  // records whether the temporary folder or the info file still exists. Exactly one such event is
  // expected, with nothing left.
  w.shell->on_emit = [&](std::string_view name, const std::string& payload) {
    const auto job = json::Value::parse(payload, nullptr, false);
    if (name == "job" && job["status"] == "done")
      left_when_done.push_back(std::filesystem::exists(w.temp_of("c")) || std::filesystem::exists(info));
  };
  finish_job(*w.m, j, result_of(j, "film.mp4"));
  // The handler is cleared before the locals it captures go out of scope.
  w.shell->on_emit = nullptr;
  EXPECT_EQ(left_when_done, std::vector<bool>{false});
  EXPECT_EQ(read_file(w.job("c")->file), "joined");
}

TEST(FinishingTest, NotificationsOnlyWhenTheWindowIsNotFocused) {
  // Each focus state gets a fresh world, so the notification record starts empty.
  for (bool focused : {true, false}) {
    SCOPED_TRACE(focused ? "focused" : "not focused");
    QueueWorld w;
    w.shell->set_focused(focused);
    Job ok = with_result(w, Job{.id = "ok", .title = "Good one"}, "a.mp4", "x");
    finish_job(*w.m, ok, result_of(ok, "a.mp4"));
    w.put(Job{.id = "bad", .title = "Bad one", .status = JobStatus::running});
    // A failure also notifies, with "Download failed" and the job's title, when the window is not
    // focused.
    fail_job(*w.m, "bad", "nope");
    using N = platform::fake::RecordingShell::Notification;
    if (focused)
      EXPECT_TRUE(w.shell->notifications().empty());
    else
      EXPECT_EQ(w.shell->notifications(),
                (std::vector<N>{{"Download complete", "Good one"}, {"Download failed", "Bad one"}}));
  }
}

// Only "ERROR: ", with its space and at the very start, is removed, as often as it repeats there.
// It stays where it is later in the text, after a leading space, or without the space.
TEST(FinishingTest, FailureTextLosesOnlyLeadingErrorPrefixes) {
  const std::pair<const char*, const char*> cases[] = {
      {"ERROR: ERROR: Video unavailable", "Video unavailable"},
      {"ERROR: x ERROR: y", "x ERROR: y"},
      {"Something ERROR: x", "Something ERROR: x"},
      {"ERROR:x", "ERROR:x"},
      {" ERROR: x", " ERROR: x"},
      {"ERROR: ", ""},
  };
  QueueWorld w;
  for (const auto& [message, stored] : cases) {
    // The message doubles as the job id, so each case has a job of its own in one world.
    w.put(Job{.id = message, .status = JobStatus::running, .progress = 30, .speed = 9});
    fail_job(*w.m, message, message);
    auto j = w.job(message).value();
    EXPECT_EQ(j.error, stored) << message;
    EXPECT_EQ(j.status, JobStatus::error);
    EXPECT_EQ(j.progress, 30.0) << "progress stays";
    EXPECT_EQ(j.speed, 0.0);
  }
}

TEST(FinishingTest, RetriesQueueTheJobAgainWithTheirStage) {
  QueueWorld w;
  // The worker is cleared first, so the checks read the state the retries leave.
  set_worker(*w.m, nullptr);
  // Levels 1 and 2 give the graphics-card stage, while 3 and 0 give the basic-encoder stage. The
  // level is stored in convLevel as given.
  const std::pair<std::uint8_t, const char*> levels[] = {{1, "Retrying without the graphics card…"},
                                                         {2, "Retrying without the graphics card…"},
                                                         {3, "Retrying with the basic encoder…"},
                                                         {0, "Retrying with the basic encoder…"}};
  for (const auto& [level, stage] : levels) {
    const std::string id = "v" + std::to_string(level);
    // Each job starts as an error at 60%, so the retry has to clear both the progress and the
    // error.
    w.put(Job{.id = id, .kind = "convert", .status = JobStatus::error, .progress = 60, .error = "bad"});
    retry_conversion(*w.m, id, level);
    auto j = w.job(id).value();
    EXPECT_EQ(j.status, JobStatus::queued);
    EXPECT_EQ(j.convLevel, level);
    EXPECT_EQ(j.stage, stage);
    EXPECT_EQ(j.progress, 0.0);
    EXPECT_EQ(j.error, "");
  }
  w.put(Job{.id = "t", .status = JobStatus::running, .speed = 4, .error = "x"});
  retry_single_connection(*w.m, "t");
  auto t = w.job("t").value();
  EXPECT_TRUE(t.noTurbo);
  EXPECT_EQ(t.status, JobStatus::queued);
  EXPECT_EQ(t.stage, "Retrying with a single connection…");
  EXPECT_EQ(t.speed, 0.0);

  // The records are cleared so that only set_info_file's events are checked, and it emits none
  // whether the job is found or not. It returns the updated job, or nothing for an unknown id.
  w.shell->clear_records();
  EXPECT_EQ(set_info_file(*w.m, "t", "/x/info.json")->infoFile, "/x/info.json");
  EXPECT_FALSE(set_info_file(*w.m, "none", "/y").has_value());
  EXPECT_TRUE(w.shell->events().empty());
}

}  // namespace
}  // namespace kivo::queue
