// The journal beside jobs.json: its records read back (a torn last record ignored, damage told
// apart), replay (newest record wins, new jobs in the order added, repeatable), the fold into
// jobs.json (only once the journal is worth it), and what a kill right after a save leaves for the
// next start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "queue/adding.h"
#include "queue/download_manager.h"
#include "queue/job_commands.h"
#include "queue/jobs_journal.h"
#include "queue/pump.h"
#include "support/journal_replacements.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo::queue {
namespace {

using kivo::testing::kept_aside;
using kivo::testing::read_file;
using kivo::testing::TempDir;
using kivo::testing::write_file;
namespace stdfs = std::filesystem;

Job job(std::string id, JobStatus status = JobStatus::paused, double progress = 0) {
  Job j;
  j.id = std::move(id);
  j.url = "https://a.test/" + j.id;
  j.status = status;
  j.progress = progress;
  return j;
}

std::string_view to_text(JobStatus s) { return json::EnumInfo<JobStatus>::names[static_cast<std::size_t>(s)]; }

JournalRecord put(std::uint64_t version, Job j) {
  std::string id = j.id;
  return {version, std::move(id), std::move(j)};
}
JournalRecord gone(std::uint64_t version, std::string id) { return {version, std::move(id), std::nullopt}; }

std::string lines(std::initializer_list<JournalRecord> records) {
  std::string out;
  append_journal_lines(out, std::vector<JournalRecord>(records));
  return out;
}

// "id:status:progress" of each job, in list order.
std::vector<std::string> shown(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const Job& j : jobs)
    out.push_back(j.id + ":" + std::string(to_text(j.status)) + ":" + std::to_string(static_cast<int>(j.progress)));
  return out;
}

TEST(JournalTextTest, ATornLastRecordIsIgnoredAndDamageBeforeGoodRecordsIsTold) {
  const std::string a = lines({put(3, job("a"))});
  const std::string b = lines({gone(4, "b")});
  struct Case {
    const char* name;
    std::string text;
    std::size_t records;
    std::size_t good_bytes;
    bool damaged;
  } cases[] = {
      {"empty", "", 0, 0, false},
      {"two whole records", a + b, 2, a.size() + b.size(), false},
      {"the last cut short", a + b.substr(0, b.size() - 1), 1, a.size(), false},
      {"the last cut inside the job", a + a.substr(0, a.size() / 2), 1, a.size(), false},
      {"zeros at the end", a + std::string(40, '\0') + "\n", 1, a.size(), false},
      {"garbage between good records", a + "}{ not a record\n" + b, 1, a.size(), true},
      {"a version of 0", "0 - \"x\"\n" + a, 0, 0, true},
      {"an unknown sign", "5 * \"x\"\n", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JournalText t = parse_journal(c.text);
    EXPECT_EQ(t.records.size(), c.records);
    EXPECT_EQ(t.good_bytes, c.good_bytes);
    EXPECT_EQ(t.damaged, c.damaged);
  }
  const JournalText both = parse_journal(a + b);
  EXPECT_EQ(both.newest, 4u);
  ASSERT_TRUE(both.records[0].job);
  EXPECT_EQ(both.records[0].job->url, "https://a.test/a");
  EXPECT_FALSE(both.records[1].job);
  EXPECT_EQ(both.records[1].id, "b");
}

TEST(JournalReplayTest, TheNewestRecordOfEachIdWinsAndNewJobsComeInTheOrderAdded) {
  struct Case {
    const char* name;
    std::vector<Job> base;
    std::vector<JournalRecord> records;
    std::vector<std::string> expected;
  } cases[] = {
      {"nothing to replay", {job("a")}, {}, {"a:paused:0"}},
      {"a change of a listed job", {job("a"), job("b")}, {put(5, job("b", JobStatus::done, 100))},
       {"a:paused:0", "b:done:100"}},
      {"records out of order", {job("a")}, {put(9, job("a", JobStatus::canceled)), put(7, job("a", JobStatus::queued))},
       {"a:canceled:0"}},
      {"a removal after the last change", {job("a"), job("b")}, {put(5, job("a", JobStatus::queued)), gone(6, "a")},
       {"b:paused:0"}},
      {"an add then its removal", {}, {put(2, job("n")), gone(3, "n")}, {}},
      {"a removal of a job never listed", {job("a")}, {gone(3, "zz")}, {"a:paused:0"}},
      {"adds written out of order keep the order added", {job("a")},
       {put(8, job("y", JobStatus::queued, 10)), put(6, job("x")), put(7, job("y")), put(9, job("x", JobStatus::done, 100))},
       {"a:paused:0", "x:done:100", "y:queued:10"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Job> jobs = c.base;
    replay_journal(jobs, c.records);
    EXPECT_EQ(shown(jobs), c.expected);
    // Replaying again over the result (a start after a kill before the journal was emptied).
    replay_journal(jobs, c.records);
    EXPECT_EQ(shown(jobs), c.expected) << "a second replay changes nothing";
  }
}

TEST(JournalFileTest, AFoldKeepsOnlyTheRecordsNewerThanJobsJson) {
  TempDir dir;
  const auto file = dir / "jobs.journal";
  JobsJournal journal(file);
  ASSERT_TRUE(journal.append(std::vector<JournalRecord>{put(1, job("a")), put(2, job("b"))}));
  ASSERT_TRUE(journal.append(std::vector<JournalRecord>{gone(3, "a")}));
  EXPECT_EQ(read_file(file), lines({put(1, job("a")), put(2, job("b")), gone(3, "a")}));
  journal.fold_through(2);
  EXPECT_EQ(read_file(file), lines({gone(3, "a")}));
  ASSERT_TRUE(journal.append(std::vector<JournalRecord>{put(4, job("c"))}));
  EXPECT_EQ(read_file(file), lines({gone(3, "a"), put(4, job("c"))}));
  journal.fold_through(4);
  EXPECT_EQ(read_file(file), "");
  EXPECT_FALSE(stdfs::exists(dir / "jobs.journal.tmp"));
}

// A file at the journal's name that is not the journal held (a sync or backup tool restoring an
// older copy, another file, one written over in place, the journal emptied or deleted, a link or a
// FIFO put there), also one put there after the start and before the run's first append: the next
// append begins a new journal in its place, whole, with the records held first, and later appends
// follow it; a fold does the same, so that nothing foreign is replayed over jobs.json at the next
// start. A link's target is left as it was.
TEST(JournalFileTest, AJournalNotTheOneHeldIsBegunAnewWithTheHeldRecordsFirst) {
  enum class Moment { in_this_run, left_by_the_start, before_the_first_append };
  for (const auto& c : kivo::testing::kJournalReplacements) {
    for (const Moment moment : {Moment::in_this_run, Moment::left_by_the_start, Moment::before_the_first_append}) {
      SCOPED_TRACE(std::string(c.name) + (moment == Moment::in_this_run         ? ""
                                          : moment == Moment::left_by_the_start ? ", with records the start left in it"
                                                                                : ", before the run's first append"));
      TempDir dir;
      const auto file = dir / "jobs.journal";
      // What an earlier run left and this one replayed, not yet in jobs.json.
      if (moment != Moment::in_this_run) write_file(file, lines({put(1, job("a"))}));
      JobsJournal journal(file, moment == Moment::in_this_run ? "" : read_file(file));
      if (moment == Moment::in_this_run) {
        ASSERT_TRUE(journal.append(std::vector<JournalRecord>{put(1, job("a"))}));
      }
      const std::string older = read_file(file);
      if (moment == Moment::before_the_first_append) c.replace(file, older);
      ASSERT_TRUE(journal.append(std::vector<JournalRecord>{put(2, job("b")), gone(3, "x")}));
      if (moment != Moment::before_the_first_append) c.replace(file, older);
      ASSERT_TRUE(journal.append(std::vector<JournalRecord>{put(4, job("c"))}));
      EXPECT_EQ(read_file(file), lines({put(1, job("a")), put(2, job("b")), gone(3, "x"), put(4, job("c"))}));
      ASSERT_TRUE(journal.append(std::vector<JournalRecord>{put(5, job("d"))}));
      EXPECT_EQ(read_file(file),
                lines({put(1, job("a")), put(2, job("b")), gone(3, "x"), put(4, job("c")), put(5, job("d"))}));
      c.replace(file, older);
      journal.fold_through(4);
      EXPECT_EQ(read_file(file), lines({put(5, job("d"))}));
      if (stdfs::exists(kivo::testing::elsewhere(file))) {
        EXPECT_EQ(read_file(kivo::testing::elsewhere(file)), older) << "a link's target is left alone";
      }
    }
  }
}

// With no change to append, the saver's beat puts the journal back: the records jobs.json does not
// hold yet, or an empty journal once it holds them all (nothing foreign is replayed over it).
TEST(JournalFileTest, ACheckBeginsAReplacedJournalAnewWithoutAChange) {
  for (const auto& c : kivo::testing::kJournalReplacements) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "jobs.journal";
    JobsJournal journal(file);
    ASSERT_TRUE(journal.append(std::vector<JournalRecord>{put(1, job("a"))}));
    const std::string older = read_file(file);
    ASSERT_TRUE(journal.append(std::vector<JournalRecord>{put(2, job("a", JobStatus::canceled))}));
    journal.check_name();
    EXPECT_EQ(read_file(file), lines({put(1, job("a")), put(2, job("a", JobStatus::canceled))})) << "its own";
    c.replace(file, older);
    journal.check_name();
    EXPECT_EQ(read_file(file), lines({put(1, job("a")), put(2, job("a", JobStatus::canceled))}));
    journal.fold_through(2);
    EXPECT_EQ(read_file(file), "");
    c.replace(file, older);
    journal.check_name();
    struct stat st {};
    EXPECT_TRUE(::lstat(file.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0))
        << "nothing, or an empty journal";
    if (stdfs::exists(kivo::testing::elsewhere(file))) {
      EXPECT_EQ(read_file(kivo::testing::elsewhere(file)), older) << "a link's target is left alone";
    }
  }
}

// A copy of the data folder made of hard links while the program runs (cp -al, a backup that links
// what did not change) shares the journal's file: neither an append nor a fold may write into it,
// or the copy, put back later, would miss the jobs it held when it was taken.
TEST(JournalFileTest, ACopyLinkedToTheJournalKeepsWhatItHeld) {
  TempDir dir;
  const auto file = dir / "jobs.journal";
  const auto copy = dir / "copy.journal";
  JobsJournal journal(file);
  ASSERT_TRUE(journal.append(std::vector<JournalRecord>{put(1, job("a")), put(2, job("b"))}));
  const std::string taken = read_file(file);
  stdfs::create_hard_link(file, copy);
  ::chmod(copy.c_str(), 0640);  // as the copy's owner may leave it
  ASSERT_TRUE(journal.append(std::vector<JournalRecord>{gone(3, "a")}));
  journal.fold_through(2);
  EXPECT_EQ(read_file(file), lines({gone(3, "a")}));
  journal.fold_through(3);
  EXPECT_EQ(read_file(file), "");
  EXPECT_EQ(read_file(copy), taken);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the copy's mode is its own";
}

// A journal found whole once is known by its file, size and change time, not read again at each
// check; one that this journal has just appended to is read only where it appended. Either way a
// write in place after that, at the same size and into the older bytes alone, is still noticed
// (the write set another change time), and the next append begins the journal anew.
TEST(JournalFileTest, AJournalKnownWithoutAReadingStillNoticesAWriteInPlace) {
  for (const bool found_whole : {true, false}) {
    SCOPED_TRACE(found_whole ? "found whole" : "right after an append");
    TempDir dir;
    const auto file = dir / "jobs.journal";
    JobsJournal journal(file, {}, std::chrono::milliseconds(0));
    ASSERT_TRUE(journal.append(std::vector<JournalRecord>{put(1, job("a")), put(2, job("b"))}));
    if (found_whole) journal.check_name();  // known by its stat from now on
    ASSERT_TRUE(journal.append(std::vector<JournalRecord>{put(3, job("c"))}));
    const std::string own = read_file(file);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The system's clock past the journal's change time, so that a write now sets another.
    ASSERT_TRUE(kivo::testing::eventually([&] {
      timespec now {};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      return now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec);
    }));
    // The first record's job made another, in place: the bytes appended last are untouched.
    std::string changed = own;
    changed.replace(changed.find("\"a\""), 3, "\"z\"");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
    ::close(fd);
    ASSERT_TRUE(journal.append(std::vector<JournalRecord>{gone(4, "a")}));
    EXPECT_EQ(read_file(file), lines({put(1, job("a")), put(2, job("b")), put(3, job("c")), gone(4, "a")}));
  }
}

class JournalManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<DownloadManager> make(const stdfs::path& data) {
    settings::Settings s;
    s.downloadDir = (data / "Downloads").string();
    auto m = new_download_manager(nullptr, data / "bin", data, s, data / "settings.json");
    set_worker(*m, nullptr);
    return m;
  }
  // What a kill -9 right now leaves: the files as they stand, copied aside with the manager alive.
  stdfs::path killed_copy() {
    const auto copy = dir / ("killed-" + std::to_string(++copies_));
    stdfs::create_directories(copy);
    // The journal first: a fold between the two copies then only adds to what jobs.json holds.
    // Read to its end rather than copied by size: a fold may cut the journal short meanwhile.
    for (const char* name : {"jobs.journal", "jobs.json"})
      if (stdfs::exists(dir / "data" / name)) write_file(copy / name, read_file(dir / "data" / name));
    return copy;
  }
  static NewJob request(const std::string& url) {
    NewJob r;
    r.url = url;
    r.kind = "video";
    r.quality = "best";
    r.format = "mp4";
    return r;
  }
  static std::vector<std::string> ids(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const Job& j : jobs) out.push_back(j.id + ":" + std::string(to_text(j.status)));
    return out;
  }
  TempDir dir;
  int copies_ = 0;
};

TEST_F(JournalManagerTest, EveryAnsweredChangeSurvivesAKillRightAfterIt) {
  auto m = make(dir / "data");
  std::vector<std::string> added;
  std::vector<std::vector<std::string>> expected_after;
  std::vector<stdfs::path> copies;
  auto step = [&] {
    copies.push_back(killed_copy());
    expected_after.push_back(ids(jobs_snapshot(*m)));
  };
  for (int i = 0; i < 4; ++i) {
    auto got = add_jobs(*m, {request("https://a.test/" + std::to_string(i))});
    ASSERT_TRUE(got) << got.error();
    added.push_back(got->at(0));
    step();
  }
  ASSERT_TRUE(pause_job(*m, added[0]));  // queued -> paused
  step();
  ASSERT_TRUE(remove_job(*m, added[1], false));
  step();
  ASSERT_TRUE(cancel_job(*m, added[2]));
  step();
  ASSERT_TRUE(clear_finished_jobs(*m));
  step();
  ASSERT_TRUE(resume_job(*m, added[0]));
  step();
  for (std::size_t k = 0; k < copies.size(); ++k) {
    SCOPED_TRACE("after change " + std::to_string(k));
    auto restarted = make(copies[k]);
    // A start makes every queued job paused; the rest is as it was answered.
    std::vector<std::string> want = expected_after[k];
    for (auto& w : want)
      if (w.ends_with(":queued")) w = w.substr(0, w.size() - 6) + "paused";
    EXPECT_EQ(ids(jobs_snapshot(*restarted)), want);
    // The start folds the journal into jobs.json, and a second start reads the same list.
    flush_jobs(*restarted);
    EXPECT_EQ(read_file(copies[k] / "jobs.journal"), "");
    restarted.reset();
    EXPECT_EQ(ids(jobs_snapshot(*make(copies[k]))), want);
  }
}

// jobs.json replaced under the program after the journal gave its records up to it (an older copy
// put back, even one of the same size, or anything else put at its name): with no change of the
// list, it is written again within the saver's beat, so that a kill then loses nothing answered:
// neither an add nor a removal made after the older copy was taken.
TEST_F(JournalManagerTest, AJobsJsonNotTheOneWrittenLastIsWrittenAgain) {
  int n = 0;
  for (const auto& c : kivo::testing::kJournalReplacements) {
    SCOPED_TRACE(c.name);
    const auto data = dir / ("case-" + std::to_string(++n));
    const auto file = data / "jobs.json";
    auto m = make(data);
    auto first = add_jobs(*m, {request("https://a.test/1")});
    ASSERT_TRUE(first);
    flush_jobs(*m);
    const std::string older = read_file(file);
    ASSERT_TRUE(remove_job(*m, first->at(0), false));
    ASSERT_TRUE(add_jobs(*m, {request("https://a.test/2")}));
    flush_jobs(*m);
    const std::string newer = read_file(file);
    ASSERT_EQ(newer.size(), older.size()) << "only their bytes tell them apart";
    ASSERT_EQ(read_file(data / "jobs.journal"), "") << "jobs.json alone holds the list";
    const auto want = ids(jobs_snapshot(*m));

    c.replace(file, older);
    EXPECT_TRUE(kivo::testing::eventually([&] {
      struct stat st {};
      return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && read_file(file) == newer;
    })) << "written again";
    // What a kill -9 now leaves: a start reads the list as it was answered.
    const auto copy = dir / ("killed-" + std::to_string(n));
    for (const char* name : {"jobs.json", "jobs.journal"}) write_file(copy / name, read_file(data / name));
    auto restarted = make(copy);
    std::vector<std::string> listed = ids(jobs_snapshot(*restarted));
    for (auto& w : listed) w = w.substr(0, w.find(':'));
    std::vector<std::string> wanted = want;
    for (auto& w : wanted) w = w.substr(0, w.find(':'));
    EXPECT_EQ(listed, wanted);
    if (stdfs::exists(kivo::testing::elsewhere(file))) {
      EXPECT_EQ(read_file(kivo::testing::elsewhere(file)), older) << "a link's target is left alone";
    }
  }
}

TEST_F(JournalManagerTest, AFlushFoldsTheJournalIntoJobsJson) {
  // A list long enough that the saver leaves two more jobs to the journal (a short one is
  // rewritten at once, which may empty the journal before it is read here).
  std::vector<Job> listed;
  for (int i = 0; i < 200; ++i) listed.push_back(job("j" + std::to_string(i)));
  write_file(dir / "data" / "jobs.json", jobs_json(listed));
  auto m = make(dir / "data");
  ASSERT_TRUE(add_jobs(*m, {request("https://a.test/1"), request("https://a.test/2")}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the saver's turn after the change
  EXPECT_NE(read_file(dir / "data" / "jobs.journal"), "");
  flush_jobs(*m);
  EXPECT_EQ(read_file(dir / "data" / "jobs.journal"), "");
  EXPECT_EQ(read_file(dir / "data" / "jobs.json"), jobs_json(jobs_snapshot(*m)));
}

TEST_F(JournalManagerTest, AChangeOfOneJobIsAppendedAndJobsJsonRewrittenOnlyOnceTheJournalHasGrown) {
  const auto data = dir / "data";
  std::vector<Job> listed;
  for (int i = 0; i < 2000; ++i) listed.push_back(job("j" + std::to_string(i)));
  write_file(data / "jobs.json", jobs_json(listed));
  const std::string before = read_file(data / "jobs.json");
  auto m = make(data);

  ASSERT_TRUE(cancel_job(*m, "j7"));
  // The saver runs at once after the first change; it must leave jobs.json as it was.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(read_file(data / "jobs.json"), before);
  auto restarted = make(killed_copy());
  EXPECT_EQ(get_job(*restarted, "j7")->status, JobStatus::canceled);
  EXPECT_EQ(jobs_snapshot(*restarted).size(), listed.size());
  restarted.reset();

  // Change after change: jobs.json is rewritten once the journal holds a quarter of its bytes.
  const std::size_t record = read_file(data / "jobs.journal").size();
  int changed = 1;
  while (read_file(data / "jobs.json") == before && changed < 2000)
    ASSERT_TRUE(cancel_job(*m, "j" + std::to_string(++changed)));
  ASSERT_NE(read_file(data / "jobs.json"), before);
  // Records differ a little in length (the ids, the versions): a fifth leaves room for that.
  EXPECT_GE(static_cast<std::size_t>(changed) * record, before.size() / 5) << "not before the journal has grown";
  EXPECT_TRUE(kivo::testing::eventually([&] { return read_file(data / "jobs.journal").size() < before.size() / 4; }));
  EXPECT_EQ(ids(jobs_snapshot(*make(killed_copy()))), ids(jobs_snapshot(*m)));
}

TEST_F(JournalManagerTest, ATornRecordIsCutOffAndLaterAppendsReadBack) {
  const auto data = dir / "data";
  const std::string first = lines({put(1, job("a"))});
  write_file(data / "jobs.journal", first + lines({put(2, job("b"))}).substr(0, 20));
  auto m = make(data);
  EXPECT_EQ(ids(jobs_snapshot(*m)), std::vector<std::string>{"a:paused"});
  EXPECT_TRUE(kept_aside(data / "jobs.journal").empty());
  ASSERT_TRUE(add_jobs(*m, {request("https://a.test/n")}));
  const auto copy = killed_copy();
  EXPECT_EQ(parse_journal(read_file(copy / "jobs.journal")).damaged, false);
  EXPECT_EQ(jobs_snapshot(*make(copy)).size(), 2u);
}

TEST_F(JournalManagerTest, AJournalThatCannotBeUsedIsKeptAside) {
  const auto data = dir / "data";
  const std::string good = lines({put(1, job("a"))});
  struct Case {
    const char* name;
    void (*make)(const stdfs::path& file, const std::string& good);
    std::vector<std::string> expected;
  } cases[] = {
      {"damaged in the middle",
       [](const stdfs::path& f, const std::string& g) { write_file(f, g + "garbage\n" + g); }, {"a:paused"}},
      {"a folder", [](const stdfs::path& f, const std::string&) { stdfs::create_directories(f / "inside"); }, {}},
      {"a FIFO", [](const stdfs::path& f, const std::string&) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(data);
    stdfs::create_directories(data);
    c.make(data / "jobs.journal", good);
    auto m = make(data);
    EXPECT_EQ(ids(jobs_snapshot(*m)), c.expected);
    bool aside = false;
    for (const auto& e : stdfs::directory_iterator(data))
      aside = aside || e.path().filename().string().starts_with("jobs.journal.bad-");
    EXPECT_TRUE(aside);
    // A fresh journal takes the next change.
    ASSERT_TRUE(add_jobs(*m, {request("https://a.test/n")}));
    EXPECT_EQ(jobs_snapshot(*make(killed_copy())).size(), c.expected.size() + 1);
  }
}

TEST_F(JournalManagerTest, AChangeThatCannotBeWrittenIsAnsweredWithTheErrorAndNotKept) {
  const auto data = dir / "data";
  auto m = make(data);
  stdfs::create_directories(data / "jobs.journal");  // nothing can be appended now
  auto got = add_jobs(*m, {request("https://a.test/1")});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Could not save the download list: ")) << got.error();
  EXPECT_TRUE(jobs_snapshot(*m).empty());
}

}  // namespace
}  // namespace kivo::queue
