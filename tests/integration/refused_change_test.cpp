// A change of the download list that cannot be written to the journal (a read-only data folder,
// the journal's name taken by a folder, a full disk) is refused whole: the program's list, its
// events, the files, and what a start finds after a kill -9 right after the answer are as they
// were before the command. A refused change leaves nothing behind that blocks the next one, also
// past what an add may take the list to, where removals and clears are still taken; and a journal
// replaced under the running program loses nothing.
// The program runs as a real process with the web shell. A read-only folder and a full disk are
// real mounts: those cases run where the test has a user and mount namespace of its own (CTest
// runs them under `unshare -rm`) and are skipped elsewhere, never mounting in the machine's.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/write.h"
#include "queue/download_manager.h"
#include "queue/jobs_journal.h"
#include "support/event_stream.h"
#include "support/http.h"
#include "support/journal_replacements.h"
#include "support/mounts.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo {
namespace {

namespace stdfs = std::filesystem;
using testing::eventually;
using testing::EventStream;
using testing::fill_disk;
using testing::may_mount;
using testing::process_gone;
using testing::Program;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using queue::Job;
using queue::JobStatus;

constexpr const char* kRefused = "Could not save the download list: ";
// A time far ahead: an added job waits as scheduled and no download runs.
constexpr std::int64_t kLater = 4102444800000;

stdfs::path data_of(const TempDir& home) { return home / ".local/share/net.kivo.dizadidoru"; }
stdfs::path downloads_of(const TempDir& home) { return home / "Downloads"; }

Job job(std::string id, JobStatus status, const stdfs::path& downloads) {
  Job j;
  j.id = std::move(id);
  j.url = "http://127.0.0.1:9/" + j.id;
  j.title = "Video " + j.id;
  j.kind = "video";
  j.quality = "best";
  j.format = "mp4";
  j.dir = downloads.string();
  j.status = status;
  j.eta = -1;
  j.created = 1700000000000;
  return j;
}

// The list a case starts from: one job of each kind the commands act on. "r" and "q" are paused
// here; a case that needs a download at work resumes them (r runs, q waits behind it).
std::vector<Job> listed_jobs(const stdfs::path& downloads) {
  std::vector<Job> jobs;
  Job p = job("p", JobStatus::paused, downloads);
  p.progress = 40;
  p.downloaded = 400;
  p.total = 1000;
  jobs.push_back(p);
  Job e = job("e", JobStatus::error, downloads);
  e.error = "Video unavailable";
  jobs.push_back(e);
  jobs.push_back(job("c", JobStatus::canceled, downloads));
  Job d = job("d", JobStatus::done, downloads);
  d.progress = 100;
  d.file = (downloads / "d.mp4").string();
  jobs.push_back(d);
  Job s = job("s", JobStatus::scheduled, downloads);
  s.startAt = kLater;
  jobs.push_back(s);
  jobs.push_back(job("r", JobStatus::paused, downloads));
  jobs.push_back(job("q", JobStatus::paused, downloads));
  return jobs;
}

// The data folder a case starts from, with the fake engine (one progress line, then a long sleep)
// and one download at a time. The files the commands could delete: d's result and the temporary
// data of p and e.
void write_start(const TempDir& home) {
  const auto data = data_of(home);
  const auto downloads = downloads_of(home);
  stdfs::create_directories(data / "bin");
  write_file(data / "settings.json", R"({"autostartInitialized":true,"turbo":false,"maxConcurrent":1,"downloadDir":")" +
                                         downloads.string() + R"("})");
  stdfs::create_symlink(stdfs::path(KIVO_TEST_DIR) / "fakes" / "fake_engine.py", data / "bin" / "yt-dlp");
  write_file(home / "scenario.json", R"([
    {"out": "[qtl] downloading|100|100000|NA|1000|99"},
    {"sleep": 120}
  ])");
  write_file(data / "jobs.json", queue::jobs_json(listed_jobs(downloads)));
  write_file(downloads / "d.mp4", "result");
  for (const char* id : {"p", "e"}) write_file(downloads / ".kivo-temp" / id / "part.bin", "part");
}

std::map<std::string, std::optional<std::string>> engine_env(const TempDir& home) {
  return {{"KIVO_FAKE_SCENARIO", (home / "scenario.json").string()}, {"KIVO_FAKE_LOG", (home / "engine.log").string()}};
}

json::Value listed(Program& program) {
  auto state = program.invoke("get_state");
  EXPECT_EQ(state["ok"], true) << state.dump();
  return state["value"]["jobs"];
}

std::optional<json::Value> listed_job(Program& program, const std::string& id) {
  for (const auto& j : listed(program))
    if (j["id"] == id) return j;
  return std::nullopt;
}

// The jobs a start finds in `files` (jobs.json with its journal), as get_state gives them.
json::Value found_at_start(const stdfs::path& files) {
  auto m = queue::new_download_manager(nullptr, files / "bin", files, settings::Settings{}, files / "settings.json");
  json::Value out = json::Value::array();
  for (const Job& j : queue::jobs_snapshot(*m)) out.push_back(json::Value::parse(json::write_record(j)));
  return out;
}

// A copy of the list's files as they are now, for found_at_start.
stdfs::path copy_list_files(const stdfs::path& data, const stdfs::path& to) {
  stdfs::create_directories(to);
  for (const char* name : {"jobs.journal", "jobs.json"})
    if (stdfs::is_regular_file(data / name)) write_file(to / name, read_file(data / name));
  return to;
}

// The engine of the download at work (its last run), from the fake engine's log.
pid_t engine_pid(const TempDir& home) {
  pid_t pid = 0;
  std::ifstream in(home / "engine.log");
  for (std::string line; std::getline(in, line);) {
    auto entry = json::Value::parse(line, nullptr, false);
    if (entry.contains("pid") && entry["argv"].size() > 2) pid = entry["pid"].get<pid_t>();
  }
  return pid;
}

// r at work (its engine has reported progress) and q waiting behind it.
void start_download(Program& program, const TempDir& home) {
  ASSERT_EQ(program.invoke("resume", R"({"id":"r"})")["ok"], true);
  ASSERT_TRUE(eventually(
      [&] {
        auto r = listed_job(program, "r");
        return r && (*r)["status"] == "running" && (*r)["downloaded"] == 100 && engine_pid(home) != 0;
      }));
  ASSERT_EQ(program.invoke("resume", R"({"id":"q"})")["ok"], true);
  ASSERT_EQ((*listed_job(program, "q"))["status"], "queued");
}

// What the list announced up to a marker sent after the command: a hand-over, which the program
// announces as "external-add". Events are delivered in the order emitted, so whatever the command
// announced comes before it. Only the list's own events count: the program's timed work (the
// update check a few seconds after the start) speaks whenever its time comes.
std::vector<std::string> events_before_marker(Program& program, EventStream& events) {
  auto answer = testing::http_request("POST", program.base() + "/shell/handover", R"({"url":"https://127.0.0.1:9/marker"})",
                                      {"X-Kivo-Token: " + program.token()});
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(events.wait_for_events(
      [](const auto& seen) {
        return std::any_of(seen.begin(), seen.end(), [](const auto& e) { return e.name == "external-add"; });
      },
      testing::kStateDeadline));
  std::vector<std::string> out;
  for (const auto& e : events.events()) {
    if (e.name == "external-add") break;
    if (e.name == "job" || e.name == "job-removed" || e.name == "all-done") out.push_back(e.name + " " + e.data.dump());
  }
  return out;
}

// --- What blocks the write ---

struct Blocker {
  const char* name;
  bool mounts;       // needs may_mount()
  bool while_held;   // blocks a journal the program already holds open (a case may start a download)
  std::function<void(const stdfs::path& data)> before_start;  // the data folder before the program starts
  std::function<void(const stdfs::path& data, Program&)> block;
  std::function<void(const stdfs::path& data)> lift;
  std::function<void(const stdfs::path& data)> clean_up;
};

// The journal folded into jobs.json, so that it is empty: a full disk then blocks every append
// (a non-empty one could take a short record into the free part of its last page).
void empty_journal(const stdfs::path& data, Program& program) {
  const auto journal = data / "jobs.journal";
  while (stdfs::file_size(journal) < (64u << 10))  // the size at which the saver folds it
    ASSERT_EQ(program.invoke("pause", R"({"id":"s"})")["ok"], true);
  ASSERT_TRUE(eventually([&] { return stdfs::file_size(journal) == 0; }));
}

const std::vector<Blocker>& blockers() {
  static const std::vector<Blocker> all = {
      {"the journal's name taken by a folder", false, true, nullptr,
       [](const stdfs::path& data, Program&) {
         if (stdfs::exists(data / "jobs.journal")) stdfs::rename(data / "jobs.journal", data / "journal.aside");
         stdfs::create_directories(data / "jobs.journal" / "inside");
       },
       [](const stdfs::path& data) {
         stdfs::remove_all(data / "jobs.journal");
         if (stdfs::exists(data / "journal.aside")) stdfs::rename(data / "journal.aside", data / "jobs.journal");
       },
       nullptr},
      // A read-only bind mount over the folder: an open file stays writable through the mount
      // below, but a data folder that cannot be written refuses the change all the same.
      {"a read-only data folder", true, true,
       [](const stdfs::path& data) {
         stdfs::create_directories(data);
         ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
       },
       [](const stdfs::path& data, Program&) {
         ASSERT_EQ(::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
         ASSERT_EQ(::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
             << std::strerror(errno);
       },
       [](const stdfs::path& data) { ASSERT_EQ(::umount2(data.c_str(), 0), 0) << std::strerror(errno); },
       [](const stdfs::path& data) { ::umount2(data.c_str(), MNT_DETACH); }},
      {"a full disk", true, true,
       [](const stdfs::path& data) {
         stdfs::create_directories(data);
         ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
       },
       [](const stdfs::path& data, Program& program) {
         if (stdfs::exists(data / "jobs.journal")) empty_journal(data, program);
         fill_disk(data / "filler");
       },
       [](const stdfs::path& data) { stdfs::remove(data / "filler"); },
       [](const stdfs::path& data) { ::umount2(data.c_str(), MNT_DETACH); }},
  };
  return all;
}

// --- The commands ---

std::string add_args(int count) {
  std::string items;
  for (int i = 0; i < count; ++i) {
    if (i) items += ',';
    items += R"({"url":"http://127.0.0.1:9/new)" + std::to_string(i) +
             R"(","kind":"video","quality":"best","format":"mp4","startAt":)" + std::to_string(kLater) + "}";
  }
  return R"({"items":[)" + items + "]}";
}

struct Command {
  const char* name;
  const char* command;
  std::string args;
  bool download = false;  // acts on the download at work (r) or the one waiting (q)
};

const std::vector<Command>& commands() {
  static const std::vector<Command> all = {
      {"add one", "add_downloads", add_args(1)},
      {"add three", "add_downloads", add_args(3)},
      {"convert a file", "convert_media", R"({"id":"d","preset":"mp3_320"})"},
      {"pause a waiting job", "pause", R"({"id":"q"})", true},
      {"pause the download at work", "pause", R"({"id":"r"})", true},
      {"resume a paused job", "resume", R"({"id":"p"})"},
      {"retry a failed job", "resume", R"({"id":"e"})"},
      {"cancel a paused job", "cancel", R"({"id":"p"})"},
      {"cancel the download at work", "cancel", R"({"id":"r"})", true},
      {"remove a done job and its file", "remove", R"({"id":"d","deleteFile":true})"},
      {"remove a paused job", "remove", R"({"id":"p","deleteFile":false})"},
      {"remove the download at work", "remove", R"({"id":"r","deleteFile":false})", true},
      {"clear the finished jobs", "clear_finished", "{}"},
      {"pause all", "pause_all", "{}", true},
      {"resume all", "resume_all", "{}"},
  };
  return all;
}

// One command against one blocker: the program started, the download put to work when the
// command needs it, the write blocked, the command refused; the list, the events and the files as
// before; then a kill -9, the block lifted, a new start: the list as the files before the command
// hold it.
void refuse(const Blocker& blocker, const Command& command) {
  SCOPED_TRACE(std::string(command.name) + ", " + blocker.name);
  TempDir home, saved;
  const auto data = data_of(home);
  const auto downloads = downloads_of(home);
  if (blocker.before_start) blocker.before_start(data);
  write_start(home);
  {
    Program program(home.path(), {}, engine_env(home));
    if (command.download) start_download(program, home);
    pid_t engine = command.download ? engine_pid(home) : 0;
    const json::Value before = listed(program);
    const auto files = copy_list_files(data, saved.path());
    blocker.block(data, program);
    EventStream events(program.base(), program.token());

    auto answer = program.invoke(command.command, command.args);
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    EXPECT_TRUE(answer["error"].is_string() && answer["error"].get<std::string>().starts_with(kRefused)) << answer.dump();
    std::printf("[ refused  ] %s, %s: %s\n", command.name, blocker.name, answer["error"].dump().c_str());
    EXPECT_EQ(listed(program), before) << "get_state after the refused command is as before it";
    EXPECT_EQ(events_before_marker(program, events), std::vector<std::string>{}) << "nothing announced";
    EXPECT_EQ(read_file(downloads / "d.mp4"), "result");
    for (const char* id : {"p", "e"}) EXPECT_TRUE(stdfs::exists(downloads / ".kivo-temp" / id / "part.bin")) << id;
    if (engine) {
      EXPECT_FALSE(process_gone(engine)) << "the download goes on";
    }
    program.kill_and_wait();
    blocker.lift(data);
    Program again(home.path(), {}, engine_env(home));
    EXPECT_EQ(listed(again), found_at_start(files)) << "a start after the kill finds the list as before";
    again.kill_and_wait();
  }
  if (blocker.clean_up) blocker.clean_up(data);
}

void refuse_every_command(bool mounting) {
  const bool mounts = may_mount();
  if (mounting && !mounts) GTEST_SKIP() << "mounts only in a user and mount namespace of its own (unshare -rm)";
  for (const Blocker& blocker : blockers()) {
    if (blocker.mounts != mounting) continue;
    for (const Command& command : commands()) {
      if (command.download && !blocker.while_held) continue;
      refuse(blocker, command);
    }
  }
}

TEST(RefusedChangeTest, ACommandRefusedForAFolderAtTheJournalsNameChangesNothing) { refuse_every_command(false); }

TEST(RefusedChangeTest, ACommandRefusedForAReadOnlyFolderOrAFullDiskChangesNothing) { refuse_every_command(true); }

// --- A full list ---

// A list past what an add may take it to, as a journal that filled up while jobs.json could not
// take the list left it: the start folds the journal into jobs.json; an add is refused, saying
// which limit it met; a removal and a clear are taken, before and after a new start.
TEST(RefusedChangeTest, AListPastItsLimitRefusesAddsAndStillShrinks) {
  TempDir home;
  const auto data = data_of(home);
  const auto downloads = downloads_of(home);
  write_start(home);
  const std::string mib(1 << 20, 'm');
  std::vector<Job> in_file = listed_jobs(downloads);
  for (int i = 0; i < 40; ++i) {
    Job big = job("file-" + std::to_string(i), JobStatus::paused, downloads);
    big.title = mib;
    in_file.push_back(big);
  }
  write_file(data / "jobs.json", queue::jobs_json(in_file));
  // A journal of 64 MiB less a few bytes, with jobs.json a list past what an add may take it to.
  std::vector<queue::JournalRecord> records;
  for (int i = 0; i < 64; ++i) {
    Job big = job("journal-" + std::to_string(i), JobStatus::paused, downloads);
    big.title = mib;
    records.push_back({static_cast<std::uint64_t>(i + 1), big.id, big});
  }
  std::string journal;
  queue::append_journal_lines(journal, records);
  const std::size_t over = journal.size() - ((std::size_t{64} << 20) - 10);
  records.back().job->title.resize(mib.size() - over);
  journal.clear();
  queue::append_journal_lines(journal, records);
  ASSERT_EQ(journal.size(), (std::size_t{64} << 20) - 10);
  write_file(data / "jobs.journal", journal);

  auto ids = [](const json::Value& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j["id"].get<std::string>());
    return out;
  };
  const std::string full = std::string(kRefused) +
                           "it would grow past its limit of 96 MiB; remove or clear some downloads first";
  std::vector<std::string> expected;
  {
    Program program(home.path(), {}, engine_env(home));
    expected = ids(listed(program));
    ASSERT_EQ(expected.size(), in_file.size() + records.size());
    // The start wrote jobs.json whole and gave up the journal.
    EXPECT_TRUE(eventually([&] { return read_file(data / "jobs.journal").empty(); }, std::chrono::seconds(60)));
    EXPECT_GT(read_file(data / "jobs.json").size(), std::size_t{100} << 20);

    auto add = program.invoke("add_downloads", add_args(1));
    EXPECT_EQ(add["error"], full) << add.dump();
    EXPECT_EQ(program.invoke("remove", R"({"id":"p","deleteFile":false})")["ok"], true);
    EXPECT_EQ(program.invoke("clear_finished")["ok"], true);
    std::erase_if(expected, [](const std::string& id) { return id == "p" || id == "c" || id == "d"; });
    EXPECT_EQ(ids(listed(program)), expected);
    program.kill_and_wait();
  }
  Program again(home.path(), {}, engine_env(home));
  EXPECT_EQ(ids(listed(again)), expected) << "the removal and the clear stand, the refused add never came";
  EXPECT_EQ(again.invoke("add_downloads", add_args(1))["error"], full);
  EXPECT_EQ(again.invoke("remove", R"({"id":"file-0","deleteFile":false})")["ok"], true);
  std::erase(expected, "file-0");
  EXPECT_EQ(ids(listed(again)), expected);
  EXPECT_TRUE(testing::kept_aside(data / "jobs.json").empty());
  EXPECT_TRUE(testing::kept_aside(data / "jobs.journal").empty());
}

// --- A journal replaced under the program ---

// "id:status" of each job listed, in list order.
std::vector<std::string> ids_and_status(const json::Value& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j["id"].get<std::string>() + ":" + j["status"].get<std::string>());
  return out;
}

// Whether a start kept something aside at the journal's name (read by name only: a FIFO kept
// aside would block a reader).
bool journal_kept_aside(const stdfs::path& journal) {
  for (const auto& e : stdfs::directory_iterator(journal.parent_path()))
    if (e.path().filename().string().starts_with(journal.filename().string() + ".bad-")) return true;
  return false;
}

enum class Replaced { before_a_change, with_no_change_after, before_a_runs_first_change };

// Whatever is put at the journal's name: before the next change, with no change after it (then
// the program mends the journal on its own, and the test waits for a copy of the files to read as
// the list before it kills the program), or after a start and before that run's first change.
// Then a kill -9: a new start lists every answered change and nothing foreign. The journal holds,
// when it is replaced, a pause of s that a later cancel undid: replaying it over jobs.json would
// bring s back.
void replace_the_journal(Replaced when) {
  for (const auto& c : testing::kJournalReplacements) {
    SCOPED_TRACE(c.name);
    TempDir home, copies;
    const auto data = data_of(home);
    const auto journal = data / "jobs.journal";
    write_start(home);
    std::vector<std::string> expected = {"p:paused", "e:error", "c:canceled", "d:done", "s:scheduled", "r:paused",
                                         "q:paused"};
    auto program = std::make_unique<Program>(home.path(), std::vector<std::string>{}, engine_env(home));
    auto add = [&] {
      auto answer = program->invoke("add_downloads", add_args(1));
      ASSERT_EQ(answer["ok"], true) << answer.dump();
      expected.push_back(answer["value"][0].get<std::string>() + ":scheduled");
    };
    auto change = [&](const char* command, const std::string& args) {
      auto answer = program->invoke(command, args);
      ASSERT_EQ(answer["ok"], true) << command << ": " << answer.dump();
    };
    add();
    change("pause", R"({"id":"s"})");  // s stays scheduled; the journal has its record
    const std::string older = read_file(journal);
    add();
    change("cancel", R"({"id":"s"})");
    expected[4] = "s:canceled";
    change("remove", R"({"id":"p","deleteFile":false})");
    expected.erase(expected.begin());
    if (when == Replaced::before_a_runs_first_change) {
      program->kill_and_wait();
      program = std::make_unique<Program>(home.path(), std::vector<std::string>{}, engine_env(home));
      // The start takes the journal it replayed into jobs.json.
      ASSERT_TRUE(eventually([&] { return stdfs::exists(journal) && stdfs::file_size(journal) == 0; }));
    }
    c.replace(journal, older);
    if (when == Replaced::with_no_change_after) {
      int copy = 0;
      EXPECT_TRUE(eventually([&] {
        const auto files = copy_list_files(data, copies / std::to_string(++copy));
        return ids_and_status(found_at_start(files)) == expected;
      })) << "the journal is mended without a change";
    } else {
      add();
      change("remove", R"({"id":"e","deleteFile":false})");
      expected.erase(expected.begin());
    }
    program->kill_and_wait();
    program.reset();

    Program again(home.path(), {}, engine_env(home));
    EXPECT_EQ(ids_and_status(listed(again)), expected) << "every answered change stands, nothing foreign";
    EXPECT_FALSE(journal_kept_aside(journal)) << "the journal read whole";
    if (stdfs::exists(testing::elsewhere(journal))) {
      EXPECT_EQ(read_file(testing::elsewhere(journal)), older) << "a link's target is left alone";
    }
  }
}

TEST(RefusedChangeTest, AJournalReplacedUnderTheProgramLosesNothing) { replace_the_journal(Replaced::before_a_change); }

TEST(RefusedChangeTest, AJournalReplacedWithNoChangeAfterItIsMendedOnItsOwn) {
  replace_the_journal(Replaced::with_no_change_after);
}

TEST(RefusedChangeTest, AJournalReplacedAfterAStartBeforeItsFirstChangeLosesNothing) {
  replace_the_journal(Replaced::before_a_runs_first_change);
}

// --- jobs.json replaced under the program ---

// An older jobs.json of the same size as the program's put back while it runs (a sync tool, a
// backup restored), after the journal gave its records up to the newer one: the program writes
// jobs.json again on its own, so that a kill -9 then loses neither the add nor the removal made
// after the older copy was taken. A start that replayed a journal writes jobs.json whole: that is
// how the program is made to write it here.
TEST(RefusedChangeTest, AnOlderJobsJsonOfTheSameSizePutBackLosesNothing) {
  TempDir home, copies;
  const auto data = data_of(home);
  const auto journal = data / "jobs.journal";
  write_start(home);
  auto start = [&] {
    auto program = std::make_unique<Program>(home.path(), std::vector<std::string>{}, engine_env(home));
    // The start takes the journal it replayed into jobs.json.
    EXPECT_TRUE(eventually([&] { return stdfs::exists(journal) && stdfs::file_size(journal) == 0; }));
    return program;
  };
  auto add = [&](Program& program) {
    auto answer = program.invoke("add_downloads", add_args(1));
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["value"][0].get<std::string>();
  };
  auto program = std::make_unique<Program>(home.path(), std::vector<std::string>{}, engine_env(home));
  const std::string removed = add(*program);
  program->kill_and_wait();
  program = start();
  const std::string older = read_file(data / "jobs.json");
  ASSERT_NE(older.find(removed), std::string::npos);
  ASSERT_EQ(program->invoke("remove", R"({"id":")" + removed + R"(","deleteFile":false})")["ok"], true);
  const std::string added = add(*program);
  program->kill_and_wait();
  program = start();
  const std::vector<std::string> expected = ids_and_status(listed(*program));
  ASSERT_EQ(read_file(data / "jobs.json").size(), older.size()) << "only their bytes tell them apart";

  write_file(data / "jobs.json.restored", older);
  stdfs::rename(data / "jobs.json.restored", data / "jobs.json");
  int copy = 0;
  EXPECT_TRUE(eventually([&] {
    return ids_and_status(found_at_start(copy_list_files(data, copies / std::to_string(++copy)))) == expected;
  })) << "jobs.json is written again without a change";
  program->kill_and_wait();
  Program again(home.path(), {}, engine_env(home));
  const auto listed_again = ids_and_status(listed(again));
  EXPECT_EQ(listed_again, expected);
  EXPECT_NE(std::find(listed_again.begin(), listed_again.end(), added + ":scheduled"), listed_again.end());
}

// --- A copy of the data folder made of hard links ---

// cp -al: the copy's files are the data folder's own, under other names.
void link_copy(const stdfs::path& from, const stdfs::path& to) {
  stdfs::create_directories(to);
  for (const auto& e : stdfs::directory_iterator(from)) {
    const auto target = to / e.path().filename();
    if (e.is_symlink()) {
      stdfs::copy_symlink(e.path(), target);
    } else if (e.is_directory()) {
      link_copy(e.path(), target);
    } else {
      stdfs::create_hard_link(e.path(), target);
    }
  }
}

// A copy of the data folder made of hard links while the program runs, with answered changes in
// its journal that jobs.json does not hold: the program neither appends through the copy's journal
// nor empties it at its quit, so the copy, put back after the quit, holds every job it held when
// it was taken (and none of the changes made after).
TEST(RefusedChangeTest, ACopyOfTheDataFolderMadeOfHardLinksKeepsItsJobs) {
  TempDir home;
  const auto data = data_of(home);
  const auto copy = home / "copy";
  write_start(home);
  std::vector<std::string> at_copy;
  {
    Program program(home.path(), {}, engine_env(home));
    auto first = program.invoke("add_downloads", add_args(2));
    ASSERT_EQ(first["ok"], true) << first.dump();
    ASSERT_NE(read_file(data / "jobs.journal"), "") << "the adds are in the journal alone";
    at_copy = ids_and_status(listed(program));
    link_copy(data, copy);
    ASSERT_EQ(program.invoke("remove", R"({"id":")" + first["value"][0].get<std::string>() + R"(","deleteFile":false})")["ok"],
              true);
    ASSERT_EQ(program.invoke("cancel", R"({"id":"s"})")["ok"], true);
    ASSERT_EQ(program.invoke("add_downloads", add_args(1))["ok"], true);
    program.invoke_raw("quit_app");  // the program may end before it answers
    std::optional<int> code;
    ASSERT_TRUE(eventually([&] {
      auto ended = program.child().try_wait();
      if (ended && *ended) code = **ended;
      return code.has_value();
    }));
    EXPECT_EQ(code, 0);
  }
  stdfs::rename(data, home / "after-the-quit");
  stdfs::rename(copy, data);
  Program again(home.path(), {}, engine_env(home));
  EXPECT_EQ(ids_and_status(listed(again)), at_copy);
}

}  // namespace
}  // namespace kivo
