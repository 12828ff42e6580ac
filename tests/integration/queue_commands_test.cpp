// The download queue's commands through the web shell, as the page calls them. Without an engine
// installed a job that starts fails to start it; the commands sent back to back run Debian's
// aria2c (for a video, Debian's yt-dlp handing it to aria2c) against a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "clock/clock.h"
#include "support/file_server.h"
#include "support/media_files.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "support/web_seed_torrent.h"

namespace kivo {
namespace {

using testing::eventually;
using testing::Program;
using testing::TempDir;

// Links to a closed loopback port: whatever a worker tries, it never leaves the machine.
std::string item(const std::string& path, std::optional<std::int64_t> start_at = std::nullopt,
                 const std::string& url_base = "https://127.0.0.1:9/") {
  std::string s = R"({"url":")" + url_base + path + R"(","kind":"video","quality":"best","format":"mp4")";
  if (start_at) s += R"(,"startAt":)" + std::to_string(*start_at);
  return s + "}";
}

class QueueCommandsTest : public ::testing::Test {
 protected:
  json::Value jobs() { return program.invoke("get_state")["value"]["jobs"]; }
  std::optional<json::Value> job(const std::string& id) {
    for (const auto& j : jobs())
      if (j["id"] == id) return j;
    return std::nullopt;
  }
  std::string status(const std::string& id) {
    auto j = job(id);
    return j ? (*j)["status"].get<std::string>() : "(none)";
  }
  void expect_null(const std::string& name, const std::string& args = "{}") {
    auto answer = program.invoke(name, args);
    EXPECT_EQ(answer["ok"], true) << name << " " << answer.dump();
    EXPECT_TRUE(answer["value"].is_null()) << name;
  }
  std::vector<std::string> add(const std::string& items) {
    auto answer = program.invoke("add_downloads", R"({"items":[)" + items + "]}");
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    std::vector<std::string> ids;
    for (const auto& id : answer["value"]) ids.push_back(id.get<std::string>());
    return ids;
  }

  TempDir home;
  Program program{home.path()};
};

TEST_F(QueueCommandsTest, ABatchWithAnFtpLinkAddsNothing) {
  auto answer = program.invoke("add_downloads",
                               R"({"items":[)" + item("a") + "," + item("b") + "," +
                                   R"({"url":"ftp://127.0.0.1:9/x.zip","kind":"file","quality":"","format":"zip"}]})");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "Not a web link: ftp://127.0.0.1:9/x.zip");
  EXPECT_EQ(jobs().size(), 0u);
}

TEST_F(QueueCommandsTest, CommandsAnswerNullAndChangeTheStateAsTheyShould) {
  const std::int64_t later = clock::now_ms() + 3'600'000;
  auto ids = add(item("a", later) + "," + item("b", later));
  ASSERT_EQ(ids.size(), 2u);
  const std::string a = ids[0], b = ids[1];
  EXPECT_EQ(status(a), "scheduled");
  EXPECT_EQ((*job(a))["startAt"], later);
  EXPECT_EQ(status(b), "scheduled");

  expect_null("pause", R"({"id":")" + a + R"("})");
  EXPECT_EQ(status(a), "scheduled") << "pausing a scheduled job changes nothing";

  expect_null("cancel", R"({"id":")" + a + R"("})");
  EXPECT_EQ(status(a), "canceled");
  EXPECT_EQ((*job(a))["progress"], 0.0);

  expect_null("remove", R"({"id":")" + b + R"(","deleteFile":false})");
  EXPECT_FALSE(job(b).has_value());

  expect_null("pause", R"({"id":"no-such-job"})");
  expect_null("clear_finished");
  EXPECT_FALSE(job(a).has_value()) << "a canceled job is cleared";
  EXPECT_EQ(jobs().size(), 0u);

  // A resumed job leaves the schedule at once and starts; without an engine it fails to start.
  auto c = add(item("c", later)).at(0);
  expect_null("resume", R"({"id":")" + c + R"("})");
  EXPECT_NE(status(c), "scheduled");
  const std::string no_engine = "Could not start the download engine: No such file or directory";
  auto failed = [&] { return status(c) == "error" && (*job(c))["error"] == no_engine; };
  ASSERT_TRUE(eventually(failed)) << status(c);

  expect_null("pause_all");
  EXPECT_EQ(status(c), "error") << "a failed job is not active, so nothing pauses it";
  // An engine that cannot be run: only a job that really starts again fails in a new way.
  const auto engine = home / ".local/share/net.kivo.dizadidoru/bin/yt-dlp";
  std::filesystem::create_directories(engine.parent_path());
  testing::write_file(engine, "not a program");
  expect_null("resume_all");
  const std::string not_runnable = "Could not start the download engine: Permission denied";
  ASSERT_TRUE(eventually([&] { return status(c) == "error" && (*job(c))["error"] == not_runnable; }))
      << status(c) << " " << job(c)->dump();
  expect_null("clear_finished");
  EXPECT_TRUE(job(c).has_value()) << "a failed job is not cleared";
}

// What fetches a download: Debian's aria2c for a direct file, the engine (Debian's yt-dlp) handing
// a video to aria2c with turbo on, or aria2c for a torrent whose only source is a web seed.
enum class Road { file, video, torrent };

// How a download ends once the commands have been sent.
enum class Ends { done, gone, canceled };

struct BackToBack {
  const char* what;
  Road road;
  int downloads;
  int rounds;
  // Sent back to back, to the first download (a command ending in "_all" to all of them), each
  // time every download is fetching.
  std::vector<std::string> commands;
  Ends ends;
};

// Runs each case in a program of its own, against a loopback server, until its downloads have
// ended: done with the server's bytes, but for the first of a case that stops it, which ends gone
// or canceled with nothing of it left on the disk.
void run_back_to_back(const std::vector<BackToBack>& cases) {
  constexpr std::size_t kSize = 4 << 20;  // some six seconds at the server's pace on one connection
  testing::FileServer server;
  const json::Value paced = {{"size", kSize}, {"range", true}, {"piece", 32768}, {"pace", 0.05}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const auto data = home / ".local/share/net.kivo.dizadidoru";
    std::filesystem::create_directories(data / "bin");
    std::filesystem::create_symlink("/usr/bin/aria2c", data / "bin" / "aria2c");
    std::string settings = R"({"autostartInitialized":true,"turbo":false,"maxConcurrent":3})";
    json::Value routes = json::Value::array();
    std::string items;
    auto item = [&](const std::string& url, const char* kind, const char* quality, const char* format) {
      items += std::string(items.empty() ? "" : ",") + R"({"url":")" + url + R"(","kind":")" + kind +
               R"(","quality":")" + quality + R"(","format":")" + format + R"("})";
    };
    for (int i = 0; i < c.downloads; ++i) {
      const std::string name = std::string(1, char('a' + i));
      json::Value body = paced;
      body["path"] = "/" + name + ".bin";
      if (c.road != Road::video) routes.push_back(body);
      if (c.road == Road::file) {
        item(server.url("/" + name + ".bin"), "file", "", "");
      } else if (c.road == Road::torrent) {
        const auto torrent = home / (name + ".torrent");
        testing::write_file(torrent, testing::web_seed_torrent(name + ".bin", testing::generated_body(kSize),
                                                               server.url("/" + name + ".bin")));
        routes.push_back({{"path", "/" + name + ".torrent"}, {"file", torrent.string()}});
        item(server.url("/" + name + ".torrent"), "torrent", "", "");
      } else {
        // Some 5 MB of film at about 160 KiB/s on each of turbo's two connections.
        const auto clip = testing::make_large_film(home / (name + ".mp4"), 2, 2, true, "10M");
        routes.push_back({{"path", "/" + name + ".mp4"},
                          {"file", clip.string()},
                          {"range", true},
                          {"piece", 8192},
                          {"pace", 0.05},
                          {"headers", json::Value::array({json::Value::array({"Content-Type", "video/mp4"})})}});
        item(server.url("/" + name + ".mp4"), "video", "best", "mp4");
      }
    }
    if (c.road == Road::video) {
      for (const char* tool : {"yt-dlp", "ffmpeg", "ffprobe"})
        std::filesystem::create_symlink(std::string("/usr/bin/") + tool, data / "bin" / tool);
      settings = R"({"autostartInitialized":true,"turbo":true,"connections":2,"maxConcurrent":3})";
    }
    server.routes(routes);
    testing::write_file(data / "settings.json", settings);
    Program program(home.path());
    const auto added = program.invoke("add_downloads", R"({"items":[)" + items + "]}");
    ASSERT_EQ(added["ok"], true) << added.dump();
    const std::string first = added["value"][0].get<std::string>();
    auto listed = [&] { return program.invoke("get_state")["value"]["jobs"]; };
    // Every download at work, aria2c fetching it.
    auto all_fetching = [&] {
      int fetching = 0;
      for (const auto& job : listed())
        if (job["status"] == "running" && job["downloaded"].get<std::uint64_t>() > 0) ++fetching;
      return fetching == c.downloads;
    };
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round + 1));
      ASSERT_TRUE(eventually(all_fetching, std::chrono::seconds(120))) << listed().dump();
      for (const auto& command : c.commands) {
        const std::string args =
            R"({"id":")" + first + '"' + (command == "remove" ? R"(,"deleteFile":false)" : "") + "}";
        const auto answer = command.ends_with("_all") ? program.invoke(command) : program.invoke(command, args);
        ASSERT_EQ(answer["ok"], true) << command << " " << answer.dump();
      }
    }
    if (c.ends == Ends::gone) {
      EXPECT_EQ(listed().size(), static_cast<std::size_t>(c.downloads - 1)) << "gone at once";
    }
    const auto temp = home / "Downloads" / "KIVO Video Dizadidoru" / ".kivo-temp" / first;
    // Every download at rest: done, but for a stopped one, which is no longer at work where it is
    // listed, and whose run has ended (its temporary folder gone) where it is not.
    json::Value jobs;
    std::optional<json::Value> stopped;
    ASSERT_TRUE(eventually(
        [&] {
          jobs = listed();
          stopped.reset();
          for (const auto& job : jobs) {
            if (c.ends != Ends::done && job["id"] == first) {
              stopped = job;
              const auto& status = job["status"];
              if (status == "queued" || status == "running" || status == "processing") return false;
            } else if (job["status"] != "done") {
              return false;
            }
          }
          return stopped || !std::filesystem::exists(temp);
        },
        std::chrono::seconds(120)))
        << jobs.dump();
    if (c.ends == Ends::gone) {
      EXPECT_FALSE(stopped.has_value()) << "a removed download came back: " << jobs.dump();
    } else if (c.ends == Ends::canceled) {
      const bool canceled = stopped && (*stopped)["status"] == "canceled";
      EXPECT_TRUE(canceled) << jobs.dump();
      EXPECT_TRUE(!canceled || eventually([&] { return !std::filesystem::exists(temp); })) << "its temporary data goes";
    }
    for (const auto& job : jobs) {
      if (job["status"] == "done" && c.road != Road::video) {
        EXPECT_TRUE(testing::read_file(job["file"].get<std::string>()) == testing::generated_body(kSize)) << job.dump();
      }
    }
    if (c.ends != Ends::done) {
      std::size_t files = 0;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(home / "Downloads"))
        if (entry.is_regular_file()) ++files;
      EXPECT_EQ(files, static_cast<std::size_t>(c.downloads - 1)) << "nothing of the stopped download was kept";
    }
  }
}

// A pause and a resume sent back to back (two quick presses, or the tray's "Pause all" then
// "Resume all") both answer ok while the pause is still settling: the last one wins, the download
// goes on once its aria2c has ended, and every one ends done with the server's bytes. Five times
// over on one download, and once for three at work at once. A remove or a cancel that answered ok
// is never undone by what follows while aria2c still ends: a removed download stays gone, a
// canceled one ends canceled, and neither is fetched again; for a direct file and for a video the
// engine hands to aria2c.
TEST(QueueCommandsBackToBackTest, TheLastOfAPauseAndAResumeWinsAndNothingUndoesARemoveOrACancel) {
  if (!std::filesystem::exists("/usr/bin/aria2c")) GTEST_SKIP() << "/usr/bin/aria2c is not installed";
  std::vector<BackToBack> cases = {
      {"one download, five times over", Road::file, 1, 5, {"pause", "resume"}, Ends::done},
      {"three at work, all of them", Road::file, 3, 1, {"pause_all", "resume_all"}, Ends::done},
      {"a removed download, paused and resumed", Road::file, 1, 1, {"remove", "pause", "resume"}, Ends::gone},
      {"a removed download among three, then all paused and resumed", Road::file, 3, 1,
       {"remove", "pause_all", "resume_all"}, Ends::gone},
      {"a canceled download, paused", Road::file, 1, 1, {"cancel", "pause"}, Ends::canceled},
  };
  if (std::filesystem::exists("/usr/bin/yt-dlp") && std::filesystem::exists("/usr/bin/ffmpeg")) {
    cases.push_back(
        {"a removed video, paused and resumed", Road::video, 1, 1, {"remove", "pause", "resume"}, Ends::gone});
    cases.push_back({"a removed video, then all paused and resumed", Road::video, 1, 1,
                     {"remove", "pause_all", "resume_all"}, Ends::gone});
    cases.push_back({"a canceled video, paused", Road::video, 1, 1, {"cancel", "pause"}, Ends::canceled});
  }
  run_back_to_back(cases);
}

// The same stops of a torrent: its cases run in a network namespace of their own.
TEST(QueueCommandsBackToBackTest, ATorrentRemovedOrCanceledStaysSoWhateverFollows) {
  if (!std::filesystem::exists("/usr/bin/aria2c")) GTEST_SKIP() << "/usr/bin/aria2c is not installed";
  if (!testing::alone_on_loopback()) GTEST_SKIP() << "runs only in a network namespace of its own (unshare -rn)";
  run_back_to_back({
      {"a removed torrent, paused and resumed", Road::torrent, 1, 1, {"remove", "pause", "resume"}, Ends::gone},
      {"a removed torrent, then all paused and resumed", Road::torrent, 1, 1, {"remove", "pause_all", "resume_all"},
       Ends::gone},
      {"a canceled torrent, paused", Road::torrent, 1, 1, {"cancel", "pause"}, Ends::canceled},
  });
}

}  // namespace
}  // namespace kivo
