// The download queue's commands through the web shell, as the page calls them. No engine is
// installed, so a job that starts fails to start its engine; the pauses and resumes that come
// back to back run Debian's aria2c against a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "clock/clock.h"
#include "support/file_server.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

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

// A pause and a resume sent back to back (two quick presses, or the tray's "Pause all" then
// "Resume all") both answer ok while the pause is still settling: the last one wins, the download
// goes on once its aria2c has ended, and every one ends done with the server's bytes. Five times
// over on one download, and once for three at work at once.
TEST(QueueCommandsBackToBackTest, APauseThenAResumeLeavesEveryDownloadGoingOnToItsEnd) {
  if (!std::filesystem::exists("/usr/bin/aria2c")) GTEST_SKIP() << "/usr/bin/aria2c is not installed";
  constexpr std::size_t kSize = 4 << 20;  // some six seconds at the server's pace
  const struct {
    const char* what;
    int downloads;
    int rounds;
    bool all;  // "Pause all" and "Resume all" rather than the job's own commands
  } cases[] = {
      {"one download, five times over", 1, 5, false},
      {"three at work, all of them", 3, 1, true},
  };
  testing::FileServer server;
  json::Value routes = json::Value::array();
  for (const char* name : {"/a.bin", "/b.bin", "/c.bin"})
    routes.push_back({{"path", name}, {"size", kSize}, {"range", true}, {"piece", 32768}, {"pace", 0.05}});
  server.routes(routes);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const auto data = home / ".local/share/net.kivo.dizadidoru";
    std::filesystem::create_directories(data / "bin");
    std::filesystem::create_symlink("/usr/bin/aria2c", data / "bin" / "aria2c");
    testing::write_file(data / "settings.json", R"({"autostartInitialized":true,"turbo":false,"maxConcurrent":3})");
    Program program(home.path());
    std::string items;
    for (int i = 0; i < c.downloads; ++i)
      items += std::string(i ? "," : "") + R"({"url":")" + server.url(std::string("/") + char('a' + i) + ".bin") +
               R"(","kind":"file","quality":"","format":""})";
    const auto added = program.invoke("add_downloads", R"({"items":[)" + items + "]}");
    ASSERT_EQ(added["ok"], true) << added.dump();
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
      ASSERT_TRUE(eventually(all_fetching)) << listed().dump();
      for (const char* command : {"pause", "resume"}) {
        const auto answer = c.all ? program.invoke(std::string(command) + "_all")
                                  : program.invoke(command, R"({"id":")" + added["value"][0].get<std::string>() + R"("})");
        ASSERT_EQ(answer["ok"], true) << command << " " << answer.dump();
      }
    }
    json::Value jobs;
    ASSERT_TRUE(eventually(
        [&] {
          jobs = listed();
          for (const auto& job : jobs)
            if (job["status"] != "done") return false;
          return true;
        },
        std::chrono::seconds(120)))
        << jobs.dump();
    for (const auto& job : jobs)
      EXPECT_TRUE(testing::read_file(job["file"].get<std::string>()) == testing::generated_body(kSize)) << job.dump();
  }
}

}  // namespace
}  // namespace kivo
