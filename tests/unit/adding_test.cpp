// Adding downloads: link checks, the fields of a new job, scheduling, cookie files, and the order
// of events and starts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "json/parse.h"
#include "queue/adding.h"
#include "support/queue_world.h"

namespace kivo::queue {
namespace {

using kivo::testing::QueueWorld;
using kivo::testing::read_file;
using kivo::testing::write_file;

// Fixed clock in milliseconds, passed to add_jobs_at so the scheduling cases can be set at exact
// offsets from it, such as kNow + 30'001.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Builds the smallest request that is accepted, with quality and format filled in, so each table
// case changes only the field it is about.
NewJob request(std::string url, std::string kind = "video") {
  NewJob r;
  r.url = std::move(url);
  r.kind = std::move(kind);
  r.quality = "best";
  r.format = "mp4";
  return r;
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. Gives 0 when the path
// does not exist, and keeps only the 07777 permission bits so results compare directly with values
// like 0700.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Each test gets a fresh QueueWorld; jobs added by earlier cases in the same test stay in that
// world.
class AddingTest : public ::testing::Test {
 protected:
  // With no worker set, adding only queues. Tests that want starts install workers themselves, as
  // the announcement test does.
  AddingTest() { set_worker(*world.m, nullptr); }  // nothing starts unless a test wants it

  // Adds a single request at the given time and reads back the stored job by the first returned
  // id. A refused add is reported with its error text.
  Job add_one(const NewJob& r, std::int64_t now = kNow) {
    auto ids = add_jobs_at(*world.m, {r}, now);
    EXPECT_TRUE(ids.has_value()) << ids.error();
    return world.job(ids->at(0)).value();
  }

  QueueWorld world;
};

// One bad link among several refuses the batch: no job is kept, no event is sent, jobs.json is not
// written and no cookie folder is made.
TEST_F(AddingTest, ARefusedLinkRejectsTheWholeBatch) {
  auto first = request("https://a.test/1");
  // The first request carries stored cookies so the test can show that its cookie file is not
  // written when a later link in the batch is refused.
  first.cookieRef = store_cookies(*world.m, "# Netscape HTTP Cookie File\n");
  const std::vector<NewJob> batch = {first, request("https://a.test/2"), request("ftp://files.test/a.zip")};
  auto result = add_jobs(*world.m, batch);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Not a web link: ftp://files.test/a.zip");
  EXPECT_TRUE(jobs_snapshot(*world.m).empty());
  EXPECT_TRUE(world.shell->events().empty());
  EXPECT_FALSE(std::filesystem::exists(world.dir / "jobs.json"));
  EXPECT_FALSE(std::filesystem::exists(world.downloads() / ".kivo-temp")) << "no cookie file for a refused batch";

  // The link is quoted as sent, spaces and all; a magnet link is only a link for torrents.
  EXPECT_EQ(add_jobs(*world.m, {request("  not a link ")}).error(), "Not a web link:   not a link ");
  // A magnet link passes only with kind "torrent", as the field cases show; sent as a video it is
  // refused like any other non-web link.
  EXPECT_EQ(add_jobs(*world.m, {request("magnet:?xt=urn:btih:abc", "video")}).error(),
            "Not a web link: magnet:?xt=urn:btih:abc");
}

// A batch past the limit of one add is refused whole before anything is built, naming the limit.
TEST_F(AddingTest, ABatchPastTheLimitIsRefusedWhole) {
  // One more than kAddLimit copies of a valid request; the error text quotes the limit.
  const std::vector<NewJob> batch(kAddLimit + 1, request("https://a.test/1"));
  auto result = add_jobs(*world.m, batch);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Too many downloads at once: one add takes at most 30,000; add the rest in another");
  EXPECT_TRUE(jobs_snapshot(*world.m).empty());
  EXPECT_TRUE(world.shell->events().empty());
  // Not even the journal is touched, so the refusal happens before any save.
  EXPECT_FALSE(std::filesystem::exists(world.dir / "jobs.journal"));
}

// Table of single-field changes, each checked on the job that add_one stores.
TEST_F(AddingTest, NewJobFieldsFollowTheRequest) {
  struct Case {
    const char* what;
    std::function<void(NewJob&)> change;
    std::function<void(const Job&)> check;
  };
  // The info folder under the data folder, from which the expected infoFile paths below are built.
  const std::string info = (world.dir / "info").string();
  // The referenced files must exist, so the accepted infoRef cases have files to find.
  write_file(world.dir / "info" / ".json", "{}");
  write_file(world.dir / "info" / "abc123.json", "{}");
  write_file(world.dir / "info" / "a-b.json", "{}");
  const std::string long_stem(58, 'x');  // 58 + ".json" = 63 bytes
  // The 63-byte name is accepted and the 64-byte one is refused, so the length limit on infoRef
  // falls between the two.
  write_file(world.dir / "info" / (long_stem + ".json"), "{}");
  write_file(world.dir / "info" / (long_stem + "y.json"), "{}");

  const Case cases[] = {
      {"upper-case magnet with spaces, dn with a plus",
       [](NewJob& r) {
         // The link is stored trimmed but with its upper-case scheme kept. The title comes from
         // the first dn, with '+' read as a space; the second dn is ignored.
         r.url = "  MAGNET:?xt=urn:btih:abc&dn=My+Show&dn=Other  ";
         r.kind = "torrent";
       },
       [](const Job& j) {
         EXPECT_EQ(j.url, "MAGNET:?xt=urn:btih:abc&dn=My+Show&dn=Other");
         // "My+Show" becomes "My Show".
         EXPECT_EQ(j.title, "My Show");
         EXPECT_EQ(j.kind, "torrent");
       }},
      {"magnet without dn", [](NewJob& r) { r.url = "magnet:?xt=urn:btih:abc"; r.kind = "torrent"; },
       [](const Job& j) { EXPECT_EQ(j.title, "Torrent"); }},
      {"magnet with an empty dn", [](NewJob& r) { r.url = "magnet:?dn=+&xt=urn:btih:abc"; r.kind = "torrent"; },
       [](const Job& j) { EXPECT_EQ(j.title, "Torrent"); }},
      {"torrent file link without a title", [](NewJob& r) { r.url = "https://t.test/a.torrent"; r.kind = "torrent"; },
       [](const Job& j) { EXPECT_EQ(j.title, "Torrent"); }},
      {"torrent with a title sent",
       [](NewJob& r) {
         r.url = "magnet:?dn=Other";
         r.kind = "torrent";
         // A sent title is kept exactly, spaces included, even when the link has its own dn.
         r.title = " Mine ";
       },
       [](const Job& j) { EXPECT_EQ(j.title, " Mine "); }},
      {"blank title", [](NewJob& r) { r.url = " https://a.test/v "; r.title = " \t"; },
       [](const Job& j) { EXPECT_EQ(j.title, "https://a.test/v"); }},
      {"kind convert", [](NewJob& r) { r.kind = "convert"; }, [](const Job& j) { EXPECT_EQ(j.kind, "video"); }},
      {"empty kind", [](NewJob& r) { r.kind = ""; }, [](const Job& j) { EXPECT_EQ(j.kind, "video"); }},
      {"kind Video", [](NewJob& r) { r.kind = "Video"; }, [](const Job& j) { EXPECT_EQ(j.kind, "video"); }},
      {"kind audio", [](NewJob& r) { r.kind = "audio"; }, [](const Job& j) { EXPECT_EQ(j.kind, "audio"); }},
      {"kind file", [](NewJob& r) { r.kind = "file"; }, [](const Job& j) { EXPECT_EQ(j.kind, "file"); }},
      {"section", [](NewJob& r) { r.section = "12.5-80"; },
       [](const Job& j) { EXPECT_EQ(j.section, "12.500-80.000"); }},
      {"section too short", [](NewJob& r) { r.section = "5-5.1"; }, [](const Job& j) { EXPECT_EQ(j.section, ""); }},
      {"section unreadable", [](NewJob& r) { r.section = "a-b"; }, [](const Job& j) { EXPECT_EQ(j.section, ""); }},
      {"infoRef with an empty stem", [](NewJob& r) { r.infoRef = ".json"; },
       [&](const Job& j) { EXPECT_EQ(j.infoFile, info + "/.json"); }},
      {"infoRef letters and digits", [](NewJob& r) { r.infoRef = "abc123.json"; },
       [&](const Job& j) { EXPECT_EQ(j.infoFile, info + "/abc123.json"); }},
      {"infoRef of 63 bytes", [&](NewJob& r) { r.infoRef = long_stem + ".json"; },
       [&](const Job& j) { EXPECT_EQ(j.infoFile, info + "/" + long_stem + ".json"); }},
      {"infoRef of 64 bytes", [&](NewJob& r) { r.infoRef = long_stem + "y.json"; },
       [](const Job& j) { EXPECT_EQ(j.infoFile, ""); }},
      {"infoRef with a hyphen", [](NewJob& r) { r.infoRef = "a-b.json"; },
       [](const Job& j) { EXPECT_EQ(j.infoFile, ""); }},
      {"infoRef of a missing file", [](NewJob& r) { r.infoRef = "gone.json"; },
       [](const Job& j) { EXPECT_EQ(j.infoFile, ""); }},
      {"infoRef leaving the folder", [](NewJob& r) { r.infoRef = "../x.json"; },
       [](const Job& j) { EXPECT_EQ(j.infoFile, ""); }},
      {"start 30,000 ms ahead", [](NewJob& r) { r.startAt = kNow + 30'000; },
       [](const Job& j) {
         // 30,000 ms ahead still counts as now: the job is queued and startAt is cleared to 0.
         EXPECT_EQ(j.status, JobStatus::queued);
         EXPECT_EQ(j.startAt, 0);
       }},
      {"start 30,001 ms ahead", [](NewJob& r) { r.startAt = kNow + 30'001; },
       [](const Job& j) {
         // 30,001 ms is the first offset that schedules, with startAt kept as sent.
         EXPECT_EQ(j.status, JobStatus::scheduled);
         EXPECT_EQ(j.startAt, kNow + 30'001);
       }},
      {"start in the past", [](NewJob& r) { r.startAt = kNow - 5; },
       [](const Job& j) {
         // A start time in the past is treated like no start time.
         EXPECT_EQ(j.status, JobStatus::queued);
         EXPECT_EQ(j.startAt, 0);
       }},
      {"everything else",
       [](NewJob& r) {
         // Every field below is copied unchanged from the request.
         r.thumbnail = "https://i.test/t.jpg";
         r.site = "Site";
         r.duration = 61.5;
         r.subs = true;
         r.playlist = "List";
         r.referer = "https://page.test/";
         r.fileName = "name.bin";
         r.quality = "720";
         r.format = "mkv";
       },
       [&](const Job& j) {
         EXPECT_EQ(j.thumbnail, "https://i.test/t.jpg");
         EXPECT_EQ(j.site, "Site");
         EXPECT_EQ(j.duration, 61.5);
         EXPECT_TRUE(j.subs);
         EXPECT_EQ(j.playlist, "List");
         EXPECT_EQ(j.referer, "https://page.test/");
         EXPECT_EQ(j.fileName, "name.bin");
         EXPECT_EQ(j.quality, "720");
         EXPECT_EQ(j.format, "mkv");
         // With no dir sent, the job goes to the downloads folder and is marked autoDir.
         EXPECT_EQ(j.dir, world.downloads().string());
         EXPECT_TRUE(j.autoDir);
         // created is the time passed to add_jobs_at, not the wall clock.
         EXPECT_EQ(j.created, kNow);
         // An eta of -1 stands for an unknown time left.
         EXPECT_EQ(j.eta, -1);
         EXPECT_EQ(j.status, JobStatus::queued);
         EXPECT_EQ(j.stage, "");
         EXPECT_EQ(j.progress, 0.0);
         // No cookieRef, so no cookie file.
         EXPECT_EQ(j.cookieFile, "");
         EXPECT_EQ(j.id.size(), 14u);
       }},
  };
  // SCOPED_TRACE puts the case name on any failing expectation.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh request and not from the previous case's changes.
    NewJob r = request("https://a.test/v");
    c.change(r);
    c.check(add_one(r));
  }
}

// autoDir is set only when auto folders are on and the job goes to the configured download folder.
TEST_F(AddingTest, AutoDirOnlyForTheDefaultFolder) {
  struct Case {
    const char* download_dir;
    bool auto_folders;
    std::optional<std::string> dir;
    bool auto_dir;
    std::string stored_dir;
  };
  // Configured download folder used in most cases below.
  const char* media = "/home/a/Downloads/Media";
  // Case fields are the setting, the auto-folders flag, the dir sent, and the expected autoDir and
  // stored dir. The first two cases show that the folder comparison ignores letter case and
  // trailing slashes while the stored dir keeps the spelling sent. A missing, blank or relative
  // dir falls back to the setting. With autoFolders off, autoDir is false even for the default
  // folder.
  const Case cases[] = {
      {media, true, "/home/a/downloads/media/", true, "/home/a/downloads/media/"},
      {media, true, "/home/a/Downloads/Media//", true, "/home/a/Downloads/Media//"},
      {media, true, "/home/a/Downloads/Other", false, "/home/a/Downloads/Other"},
      {media, true, std::nullopt, true, media},
      {media, true, "   ", true, media},
      {media, true, "Downloads/Media", true, media},  // not absolute: counts as not given
      {media, false, "/home/a/downloads/media", false, "/home/a/downloads/media"},
      {media, false, std::nullopt, false, media},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.value_or("(none)"));
    // Both settings are rewritten before every case, so no case depends on the one before it.
    world.m->settings().update([&](settings::Settings& s) {
      s.downloadDir = c.download_dir;
      s.autoFolders = c.auto_folders;
    });
    NewJob r = request("https://a.test/v");
    r.dir = c.dir;
    Job j = add_one(r);
    EXPECT_EQ(j.autoDir, c.auto_dir);
    EXPECT_EQ(j.dir, c.stored_dir);
  }
}

TEST_F(AddingTest, CookieFileIsPrivateAndNewlyCreated) {
  // One Netscape-format cookie line, compared byte for byte after writing.
  const std::string cookies = "# Netscape HTTP Cookie File\n.a.test\tTRUE\t/\tTRUE\t0\tsid\tsecret\n";
  NewJob r = request("https://a.test/v");
  r.cookieRef = store_cookies(*world.m, cookies);
  Job j = add_one(r);
  // The job's own temp folder, in which the cookie file is written.
  const auto temp = world.temp_of(j.id);
  EXPECT_EQ(j.cookieFile, (temp / "cookies.txt").string());
  EXPECT_EQ(read_file(temp / "cookies.txt"), cookies);
  // The file is owner read/write only, and both its folder and that folder's parent are
  // owner-only.
  EXPECT_EQ(mode_of(temp / "cookies.txt"), 0600u);
  EXPECT_EQ(mode_of(temp), 0700u);
  EXPECT_EQ(mode_of(temp.parent_path()), 0700u);

  // A reference that was never stored gives no cookie file and no folder.
  NewJob unknown = request("https://a.test/w");
  // Same shape as a stored reference, but never returned by store_cookies.
  unknown.cookieRef = "c0000000000000";
  Job k = add_one(unknown);
  EXPECT_EQ(k.cookieFile, "");
  // An unknown reference adds the job all the same, just without cookies and without creating a
  // temp folder.
  EXPECT_FALSE(std::filesystem::exists(world.temp_of(k.id)));
}

TEST_F(AddingTest, CookieFolderIsTightenedAndNeverFollowedThroughALink) {
  // An existing .kivo-temp made with looser rights is made private.
  std::filesystem::create_directories(world.downloads() / ".kivo-temp");
  // A pre-existing .kivo-temp open to group and others; the add below narrows it to 0700.
  std::filesystem::permissions(world.downloads() / ".kivo-temp", std::filesystem::perms(0755));
  NewJob r = request("https://a.test/v");
  r.cookieRef = store_cookies(*world.m, "text");
  EXPECT_NE(add_one(r).cookieFile, "");
  EXPECT_EQ(mode_of(world.downloads() / ".kivo-temp"), 0700u);

  // A .kivo-temp that is a symbolic link to somewhere else is not written through.
  const auto other = world.dir / "Other";
  const auto elsewhere = world.dir / "elsewhere";
  std::filesystem::create_directories(other);
  std::filesystem::create_directories(elsewhere);
  // Here .kivo-temp in the job's folder is a link to another folder. The job is still added, but
  // with no cookie file, and nothing appears in the linked folder.
  std::filesystem::create_directory_symlink(elsewhere, other / ".kivo-temp");
  NewJob linked = request("https://a.test/w");
  linked.dir = other.string();
  linked.cookieRef = store_cookies(*world.m, "text");
  EXPECT_EQ(add_one(linked).cookieFile, "");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// An empty batch is accepted and returns no ids, yet the list is still saved and the pump still
// runs.
TEST_F(AddingTest, EmptyBatchStillSavesAndPumps) {
  auto ids = add_jobs(*world.m, {});
  ASSERT_TRUE(ids.has_value());
  EXPECT_TRUE(ids->empty());
  // The list is flushed before it is read, so the file holds the state after the add.
  flush_jobs(*world.m);
  EXPECT_EQ(read_file(world.dir / "jobs.json"), "[]");
  // A taskbar progress entry shows that the pump ran.
  EXPECT_FALSE(world.shell->progress().empty()) << "the pump ran and updated the taskbar";
}

TEST_F(AddingTest, BatchIsAnnouncedWholeBeforeTheFirstStart) {
  // Workers are installed so that adds can start jobs.
  world.workers->with_child = false;
  world.workers->install(*world.m);
  // A limit of 2 means that of the three jobs, only the first two start.
  world.m->settings().update([](settings::Settings& s) { s.maxConcurrent = 2; });
  auto ids = add_jobs(*world.m, {request("https://a.test/1"), request("https://a.test/2"), request("https://a.test/3")});
  ASSERT_TRUE(ids.has_value());
  std::vector<std::string> seen;
  // The job events in the order they were sent, each reduced to "id:status".
  for (const auto& e : world.shell->events_named("job")) {
    auto v = json::Value::parse(e.payload);
    seen.push_back(v["id"].get<std::string>() + ":" + v["status"].get<std::string>());
  }
  const auto& id = *ids;
  // All three queued announcements come before either running event, and starts follow request
  // order.
  EXPECT_EQ(seen, (std::vector<std::string>{id[0] + ":queued", id[1] + ":queued", id[2] + ":queued", id[0] + ":running",
                                            id[1] + ":running"}));
  // Waits for two starts, which may land on other threads. They are sorted because their order is
  // not fixed.
  EXPECT_TRUE(world.workers->wait_started(2));
  auto started = world.workers->started();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{id[0], id[1]}));
  // The saved list has all three, in request order.
  flush_jobs(*world.m);
  auto saved = parse_jobs_json(read_file(world.dir / "jobs.json")).value();
  ASSERT_EQ(saved.size(), 3u);
  // The third id is saved last, matching request order.
  EXPECT_EQ(saved[2].id, id[2]);
}

}  // namespace
}  // namespace kivo::queue
