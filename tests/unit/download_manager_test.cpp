// The download manager's store: jobs.json, ids, settings copy and cookie store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <barrier>
#include <set>
#include <thread>

#include "json/parse.h"
#include "queue/adding.h"
#include "queue/download_manager.h"
#include "queue/job_commands.h"
#include "queue/jobs_file.h"
#include "queue/pump.h"
#include "support/saved_jobs.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo::queue {
namespace {

using kivo::testing::eventually;
using kivo::testing::kept_aside;
using kivo::testing::read_file;
using kivo::testing::TempDir;
using kivo::testing::write_file;

class DownloadManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<DownloadManager> make(JobIds::WallClock wall_clock = clock::now_ms) {
    settings::Settings s;
    s.downloadDir = (dir / "Downloads").string();
    return new_download_manager(nullptr, dir / "bin", dir.path(), s, dir / "settings.json", std::move(wall_clock));
  }
  TempDir dir;
};

TEST_F(DownloadManagerTest, MissingJobsFileGivesEmptyListAndWritesNothing) {
  auto m = make();
  EXPECT_TRUE(jobs_snapshot(*m).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "jobs.json"));
}

TEST_F(DownloadManagerTest, ActiveJobsComeBackPaused) {
  write_file(dir / "jobs.json",
             R"([{"id":"a","status":"running","stage":"Downloading","speed":5.5,"eta":30,"progress":40.5,"total":100,"error":"x"},)"
             R"({"id":"b","status":"queued"},)"
             R"({"id":"c","status":"processing","stage":"Saving…","progress":100,"downloaded":7,"total":7},)"
             R"({"id":"d","status":"scheduled","startAt":9},{"id":"e","status":"done","speed":1.0,"eta":3},)"
             R"({"id":"f","kind":"convert","status":"processing","progress":60,"downloaded":5,"total":9}])");
  auto jobs = jobs_snapshot(*make());
  ASSERT_EQ(jobs.size(), 6u);
  for (int i : {0, 1, 2, 5}) {
    EXPECT_EQ(jobs[i].status, JobStatus::paused) << jobs[i].id;
    EXPECT_EQ(jobs[i].stage, "");
    EXPECT_EQ(jobs[i].speed, 0.0);
    EXPECT_EQ(jobs[i].eta, -1);
  }
  EXPECT_EQ(jobs[0].progress, 40.5);
  EXPECT_EQ(jobs[0].total, 100u);
  EXPECT_EQ(jobs[0].error, "x");
  // Killed while saving, a job shows its whole part waiting, as a quit leaves it.
  EXPECT_EQ(jobs[2].progress, 100);
  EXPECT_EQ(jobs[2].downloaded, 7u);
  // A conversion starts again from the beginning, as after a quit.
  EXPECT_EQ(jobs[5].progress, 0);
  EXPECT_EQ(jobs[5].downloaded, 0u);
  EXPECT_EQ(jobs[5].total, 9u);
  EXPECT_EQ(jobs[3].status, JobStatus::scheduled);
  EXPECT_EQ(jobs[4].status, JobStatus::done);
  EXPECT_EQ(jobs[4].eta, 3);
}

TEST_F(DownloadManagerTest, OneUnreadableJobEmptiesTheListAndKeepsTheFileAside) {
  const std::string text = R"([{"id":"a","status":"done"},{"id":"b","status":"Finished"}])";
  write_file(dir / "jobs.json", text);
  auto m = make();
  EXPECT_TRUE(jobs_snapshot(*m).empty());
  EXPECT_EQ(kept_aside(dir / "jobs.json"), std::vector<std::string>{text});
  save_jobs(*m);
  flush_jobs(*m);
  EXPECT_EQ(read_file(dir / "jobs.json"), "[]");
  EXPECT_EQ(kept_aside(dir / "jobs.json"), std::vector<std::string>{text});
}

TEST_F(DownloadManagerTest, SaveWritesCompactArrayInListOrder) {
  const std::string text =
      R"([{"id":"z","url":"https://a.test/1","status":"paused"},{"id":"a","url":"https://a.test/2","status":"done","progress":100}])";
  write_file(dir / "jobs.json", text);
  auto m = make();
  save_jobs(*m);
  flush_jobs(*m);
  const std::string saved = read_file(dir / "jobs.json");
  EXPECT_TRUE(saved.starts_with(R"([{"id":"z","url":"https://a.test/1","title":"",)"));
  EXPECT_NE(saved.find(R"("progress":100.0)"), std::string::npos);
  EXPECT_EQ(saved.find(' '), std::string::npos);
  EXPECT_EQ(parse_jobs_json(saved).value(), jobs_snapshot(*m));
  EXPECT_FALSE(std::filesystem::exists(dir / "jobs.json.tmp"));
}

// The bytes of jobs.json are what stored files and older copies of the program read: every field
// type, escapes, repaired UTF-8 and the number forms, written as they have always been.
TEST(JobsJson, TextIsByteExactAndReadsBack) {
  Job j;
  j.id = "19b1c2d3e4f001";
  j.url = "https://a.test/watch?v=x&list=\"q\"";
  j.title = "Tab\there, back\\slash, line\nbreak, \x01\x1f\x7f, caf\xC3\xA9 \xE2\x80\x9Cquoted\xE2\x80\x9D "
            "\xF0\x9F\x8E\xAC, bad \xFF.";
  j.site = "Site/Name";
  j.duration = 213.5;
  j.kind = "audio";
  j.quality = "best";
  j.format = "m4a";
  j.subs = true;
  j.dir = "/home/user/Downloads";
  j.playlist = "PL 1";
  j.referer = "https://r.test/";
  j.status = JobStatus::scheduled;
  j.stage = "Video stream \xC2\xB7 1/2";
  j.progress = 33.333333333333336;
  j.downloaded = 18446744073709551615ULL;
  j.speed = 1.5e-7;
  j.eta = -1;
  j.file = "/home/user/Downloads/a.m4a";
  j.error = "ERROR: \"x\"";
  j.created = INT64_MIN;
  j.finished = 1765600100000;
  j.cookieFile = "/tmp/never-written";
  j.noTurbo = true;
  j.infoFile = "i.json";
  j.fileName = "a";
  j.sourceFile = "s.mkv";
  j.convLevel = 255;
  j.section = "*10-20";
  j.autoDir = true;
  j.startAt = 1765600200000;
  Job k;
  k.duration = 0.0001;
  k.progress = -0.0;
  k.downloaded = 123456789;
  k.speed = 1e16;
  const std::string expected =
      R"([{"id":"19b1c2d3e4f001","url":"https://a.test/watch?v=x&list=\"q\"",)"
      R"("title":"Tab\there, back\\slash, line\nbreak, \u0001\u001f)" "\x7f" R"(, caf)" "\xC3\xA9 \xE2\x80\x9C"
      R"(quoted)" "\xE2\x80\x9D \xF0\x9F\x8E\xAC" R"(, bad )" "\xEF\xBF\xBD" R"(.",)"
      R"("thumbnail":"","site":"Site/Name","duration":213.5,"kind":"audio","quality":"best","format":"m4a",)"
      R"("subs":true,"dir":"/home/user/Downloads","playlist":"PL 1","referer":"https://r.test/",)"
      R"("status":"scheduled","stage":"Video stream )" "\xC2\xB7" R"( 1/2","progress":33.333333333333336,)"
      R"("downloaded":18446744073709551615,"total":0,"speed":1.5e-7,"eta":-1,"file":"/home/user/Downloads/a.m4a",)"
      R"("error":"ERROR: \"x\"","created":-9223372036854775808,"finished":1765600100000,"noTurbo":true,)"
      R"("infoFile":"i.json","fileName":"a","sourceFile":"s.mkv","convLevel":255,"section":"*10-20",)"
      R"("autoDir":true,"startAt":1765600200000},)"
      R"({"id":"","url":"","title":"","thumbnail":"","site":"","duration":0.0001,"kind":"","quality":"",)"
      R"("format":"","subs":false,"dir":"","playlist":"","referer":"","status":"queued","stage":"",)"
      R"("progress":-0.0,"downloaded":123456789,"total":0,"speed":1e16,"eta":0,"file":"","error":"",)"
      R"("created":0,"finished":0,"noTurbo":false,"infoFile":"","fileName":"","sourceFile":"","convLevel":0,)"
      R"("section":"","autoDir":false,"startAt":0}])";
  const std::string text = jobs_json({j, k});
  EXPECT_EQ(text, expected);

  // The saver's text: the same bytes written afresh and built again from the kept records.
  JobQueue q;
  q.jobs.append({j, k});
  JobsFileText file;
  const auto built = [&] {
    std::string joined;
    for (std::string_view piece : file.build()) joined += piece;
    return joined;
  };
  file.take(q);
  EXPECT_EQ(built(), expected);
  q.jobs.edit(1);  // the second job is written again, the first one's record kept
  file.take(q);
  EXPECT_EQ(file.copied(), 1u);
  EXPECT_EQ(built(), expected);

  // Read back: the same jobs, but for what is never written and the repaired byte.
  auto back = parse_jobs_json(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  j.cookieFile.clear();
  j.title.replace(j.title.find('\xFF'), 1, "\xEF\xBF\xBD");
  EXPECT_EQ(*back, (std::vector<Job>{j, k}));
  EXPECT_EQ(jobs_json(*back), text);

  // get_state's form of a job: the same values, keys in byte order.
  std::string sorted;
  json::append_record_sorted(sorted, j);
  EXPECT_EQ(sorted,
            R"({"autoDir":true,"convLevel":255,"created":-9223372036854775808,"dir":"/home/user/Downloads",)"
            R"("downloaded":18446744073709551615,"duration":213.5,"error":"ERROR: \"x\"","eta":-1,)"
            R"("file":"/home/user/Downloads/a.m4a","fileName":"a","finished":1765600100000,"format":"m4a",)"
            R"("id":"19b1c2d3e4f001","infoFile":"i.json","kind":"audio","noTurbo":true,"playlist":"PL 1",)"
            R"("progress":33.333333333333336,"quality":"best","referer":"https://r.test/","section":"*10-20",)"
            R"("site":"Site/Name","sourceFile":"s.mkv","speed":1.5e-7,"stage":"Video stream )" "\xC2\xB7"
            R"( 1/2","startAt":1765600200000,"status":"scheduled","subs":true,"thumbnail":"",)"
            R"("title":"Tab\there, back\\slash, line\nbreak, \u0001\u001f)" "\x7f" R"(, caf)" "\xC3\xA9 \xE2\x80\x9C"
            R"(quoted)" "\xE2\x80\x9D \xF0\x9F\x8E\xAC" R"(, bad )" "\xEF\xBF\xBD" R"(.","total":0,)"
            R"("url":"https://a.test/watch?v=x&list=\"q\""})");
}

TEST_F(DownloadManagerTest, ATemporaryNameTakenByAFolderDoesNotBlockTheSave) {
  write_file(dir / "jobs.json", "[]");
  auto m = make();
  m->with_jobs([](JobQueue& q) { q.jobs.push_back(Job{.id = "new"}); });
  std::filesystem::create_directory(dir / "jobs.json.tmp");
  ASSERT_TRUE(save_jobs(*m));
  flush_jobs(*m);
  EXPECT_EQ(read_file(dir / "jobs.json"), jobs_json(jobs_snapshot(*m)));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "jobs.json.tmp"));
}

TEST_F(DownloadManagerTest, ConcurrentSavesNeverLeaveAMixedFile) {
  auto m = make();
  m->with_jobs([](JobQueue& q) {
    for (int i = 0; i < 300; ++i) q.jobs.push_back(Job{.id = "job" + std::to_string(i), .title = std::string(200, 't')});
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < 8; ++t)
    savers.emplace_back([&] {
      for (int k = 0; k < 10; ++k) save_jobs(*m);
    });
  for (auto& t : savers) t.join();
  flush_jobs(*m);
  auto back = parse_jobs_json(read_file(dir / "jobs.json"));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->size(), 300u);
}

TEST_F(DownloadManagerTest, ConcurrentSavesLeaveTheNewestSnapshot) {
  // Two threads change a job each and save at the same moment, as a worker and a command do; an
  // older snapshot written after a newer one would lose a change that was already saved.
  auto m = make();
  m->with_jobs([](JobQueue& q) {
    for (int i = 0; i < 1500; ++i) q.jobs.push_back(Job{.id = "job" + std::to_string(i), .title = std::string(100, 't')});
  });
  for (int round = 1; round <= 30; ++round) {
    std::barrier start(2);
    std::vector<std::thread> savers;
    for (int t = 0; t < 2; ++t)
      savers.emplace_back([&, t] {
        start.arrive_and_wait();
        update_job(*m, "job" + std::to_string(t), [&](Job& j) { j.downloaded = static_cast<std::uint64_t>(round); });
        save_jobs(*m);
  flush_jobs(*m);
      });
    for (auto& t : savers) t.join();
    flush_jobs(*m);
    ASSERT_EQ(read_file(dir / "jobs.json"), jobs_json(jobs_snapshot(*m))) << "round " << round;
  }
}

TEST_F(DownloadManagerTest, ChangesAreSavedSoonWithoutAFlushAndTheNewestWins) {
  auto m = make();
  for (int i = 0; i < 300; ++i) {
    m->with_jobs([&](JobQueue& q) { q.jobs.push_back(Job{.id = "job" + std::to_string(i)}); });
    save_jobs(*m);
  }
  std::string saved;
  EXPECT_TRUE(eventually([&] {
    auto jobs = kivo::testing::saved_jobs(dir.path());
    if (!jobs) return false;
    saved = jobs_json(*jobs);
    return saved == jobs_json(jobs_snapshot(*m));
  })) << saved.size();
}

TEST_F(DownloadManagerTest, StaleAnalysisFilesAreRemoved) {
  const auto info = dir / "info";
  auto stamp = [&](const std::string& name, std::int64_t offset_s) {
    write_file(info / name, "{}");
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    struct timeval times[2] = {{now.tv_sec + offset_s, now.tv_usec}, {now.tv_sec + offset_s, now.tv_usec}};
    ::utimes((info / name).c_str(), times);
  };
  stamp("fresh.json", -3600);
  stamp("edge.json", -86'390);
  stamp("old.json", -86'402);
  stamp("future.json", 3600);
  std::filesystem::create_directories(info / "sub");
  make();
  EXPECT_TRUE(std::filesystem::exists(info / "fresh.json"));
  EXPECT_TRUE(std::filesystem::exists(info / "edge.json"));
  EXPECT_FALSE(std::filesystem::exists(info / "old.json"));
  EXPECT_FALSE(std::filesystem::exists(info / "future.json"));
  EXPECT_TRUE(std::filesystem::exists(info / "sub"));
}

TEST_F(DownloadManagerTest, JobIdsAreHexTimeAndWrappingCounter) {
  auto m = make();
  std::set<std::string> seen;
  for (int i = 0; i < 4096; ++i) seen.insert(new_job_id(*m));
  EXPECT_EQ(seen.size(), 4096u);
  std::string id = new_job_id(*m);  // the counter has wrapped to 000
  EXPECT_TRUE(id.ends_with("000")) << id;
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  EXPECT_GE(id.size(), 14u);
}

// With the clock standing still each add makes far more ids than one millisecond's counter holds:
// each id is given once, after the one before, and a quit and a new start keep every job; the ids
// after the start go on after those in the list.
// The clock of the id tests, standing still, and a request that waits an hour past it (scheduled:
// nothing starts).
constexpr std::int64_t kFrozen = 1'700'000'000'000;
NewJob later_request() {
  NewJob later;
  later.url = "https://a.test/v";
  later.kind = "video";
  later.quality = "best";
  later.format = "mp4";
  later.startAt = kFrozen + 3'600'000;
  return later;
}

TEST_F(DownloadManagerTest, IdsAreNeverGivenTwiceWhileTheClockStandsStill) {
  const auto frozen = [] { return kFrozen; };
  const NewJob later = later_request();
  const std::vector<NewJob> batch(28'000, later);
  std::vector<std::string> given;
  {
    auto m = make(frozen);
    for (int add = 0; add < 6; ++add) {
      auto ids = add_jobs(*m, batch);
      ASSERT_TRUE(ids) << ids.error();
      given.insert(given.end(), ids->begin(), ids->end());
    }
    ASSERT_EQ(given.size(), 168'000u);
    for (std::size_t i = 1; i < given.size(); ++i) ASSERT_LT(given[i - 1], given[i]) << "at " << i;
    EXPECT_EQ(given.front(), "18bcfe56800000");
    flush_jobs(*m);  // the quit
  }
  auto again = make(frozen);
  std::vector<std::string> listed;
  for (const Job& j : jobs_snapshot(*again)) listed.push_back(j.id);
  EXPECT_TRUE(listed == given) << "every job kept, in order";
  auto more = add_jobs(*again, {later});
  ASSERT_TRUE(more);
  EXPECT_GT(more->at(0), given.back());
  EXPECT_EQ(more->at(0).size(), given.back().size());
}

// A list id at the end of the thirteen-digit time ("ffffffffffffffff", made by hand or by a clock
// far ahead): the ids after it have a longer time, and each later start still reads them as ids,
// so none is given twice.
TEST_F(DownloadManagerTest, IdsAfterTheLongestTimeAreNeverGivenTwiceAcrossStarts) {
  write_file(dir / "jobs.json", R"([{"id":"ffffffffffffffff","status":"done"}])");
  const NewJob later = later_request();
  std::vector<std::string> given;
  for (int start = 0; start < 3; ++start) {
    auto m = make([] { return kFrozen; });
    auto ids = add_jobs(*m, {later});
    ASSERT_TRUE(ids) << ids.error();
    given.push_back(ids->at(0));
  }
  EXPECT_EQ(given, (std::vector<std::string>{"10000000000000000", "10000000000001000", "10000000000002000"}));
  auto last = make([] { return kFrozen; });
  ASSERT_TRUE(remove_job(*last, given[0], false));
  std::vector<std::string> listed;
  for (const Job& j : jobs_snapshot(*last)) listed.push_back(j.id);
  EXPECT_EQ(listed, (std::vector<std::string>{"ffffffffffffffff", given[1], given[2]})) << "the others stay";
}

// An analysis file kept from the last run keeps its name: a new id (a new analysis file's name)
// comes after it, though the clock stands behind it.
TEST_F(DownloadManagerTest, IdsComeAfterTheNamesOfKeptAnalysisFiles) {
  write_file(dir / "info" / "18bcfe56900abc.json", "{}");
  auto m = make([] { return std::int64_t{1'700'000'000'000}; });
  EXPECT_EQ(new_job_id(*m), "18bcfe56901000");
}

// An add that would take the list past what jobs.json may hold is refused whole, saying which
// limit it met, and leaves nothing written; an add that fits is taken, and so is every removal and
// clear however full the list; what they free an add can use after a new start.
TEST_F(DownloadManagerTest, AnAddPastTheListsLimitIsRefusedAndEveryShrinkIsTaken) {
  std::vector<Job> listed;
  for (int i = 0; i < 95; ++i)
    listed.push_back(Job{.id = "f" + std::to_string(i), .title = std::string(1 << 20, 'm'),
                         .status = i < 2 ? JobStatus::done : JobStatus::paused});
  write_file(dir / "jobs.json", jobs_json(listed));
  const std::size_t room = kJobsListLimit - read_file(dir / "jobs.json").size();
  const auto titled = [](std::size_t bytes) {
    NewJob r;
    r.url = "https://a.test/v";
    r.kind = "video";
    r.quality = "best";
    r.format = "mp4";
    r.title = std::string(bytes, 't');
    return r;
  };
  const std::string full =
      "Could not save the download list: it would grow past its limit of 96 MiB; remove or clear some downloads first";
  const auto refusal = [](DownloadManager& m, const std::vector<NewJob>& batch) {
    auto added = add_jobs(m, batch);
    return added ? std::string("added") : added.error();
  };
  {
    auto m = make();
    EXPECT_EQ(refusal(*m, {titled(room + 1)}), full);
    EXPECT_EQ(refusal(*m, {titled(10), titled(room)}), full) << "the whole batch";
    EXPECT_EQ(jobs_snapshot(*m).size(), 95u);
    EXPECT_EQ(read_file(dir / "jobs.journal"), "") << "nothing written";
    ASSERT_TRUE(add_jobs(*m, {titled(room - 2000)}));  // a record takes well under 2000 bytes besides its title
    EXPECT_EQ(refusal(*m, {titled(3000)}), full);
    EXPECT_TRUE(remove_job(*m, "f5", false));
    EXPECT_TRUE(clear_finished_jobs(*m));
    EXPECT_EQ(jobs_snapshot(*m).size(), 95u - 3 + 1);
    flush_jobs(*m);
    EXPECT_LE(read_file(dir / "jobs.json").size(), kJobsListLimit);
  }
  auto m = make();
  ASSERT_EQ(jobs_snapshot(*m).size(), 93u);
  EXPECT_TRUE(remove_job(*m, "f6", false));
  EXPECT_TRUE(add_jobs(*m, {titled(3000)})) << "the room the shrinks made";
  EXPECT_EQ(refusal(*m, {titled(4u << 20)}), full);
}

TEST_F(DownloadManagerTest, CookieStoreHoldsAtMostFiftyOne) {
  auto m = make();
  std::vector<std::string> refs;
  for (int i = 0; i < 51; ++i) refs.push_back(store_cookies(*m, "text" + std::to_string(i)));
  EXPECT_EQ(refs[0][0], 'c');
  EXPECT_EQ(lookup_cookies(*m, refs[0]), "text0");
  EXPECT_EQ(lookup_cookies(*m, refs[0]), "text0") << "looking up keeps the entry";
  std::string last = store_cookies(*m, "text51");
  EXPECT_FALSE(lookup_cookies(*m, refs[50]).has_value());
  EXPECT_EQ(lookup_cookies(*m, last), "text51");
  EXPECT_FALSE(lookup_cookies(*m, std::nullopt).has_value());
  EXPECT_FALSE(lookup_cookies(*m, std::string()).has_value());
}

TEST_F(DownloadManagerTest, ApplySettingsKeepsFolderWhenBlankAndStoresSanitised) {
  auto m = make();
  settings::Settings incoming;
  incoming.downloadDir = "   ";
  incoming.maxConcurrent = 0;
  settings::Settings stored = apply_settings(*m, incoming).value();
  EXPECT_EQ(stored.downloadDir, (dir / "Downloads").string());
  EXPECT_EQ(stored.maxConcurrent, 1u);
  EXPECT_EQ(settings_snapshot(*m), stored);
  EXPECT_TRUE(read_file(dir / "settings.json").starts_with("{\n  \"downloadDir\": \""));
}

TEST_F(DownloadManagerTest, EngineInstalledFollowsToolsJson) {
  auto m = make();
  EXPECT_FALSE(engine_installed(*m));
  write_file(dir / "bin" / "yt-dlp-2025" / "yt-dlp", "#!/bin/sh\n");
  write_file(dir / "bin" / "tools.json", R"({"yt-dlp.dir":"yt-dlp-2025"})");
  EXPECT_TRUE(engine_installed(*m));
}

}  // namespace
}  // namespace kivo::queue
