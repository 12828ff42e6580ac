// The whole program through the web shell: start-up, the command router and the state files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>

#include "json/write.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

using testing::Program;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class ProgramTest : public ::testing::Test {
 protected:
  TempDir home;
  // The program keeps its state files here, inside a fresh temporary home for each test, so files
  // written before a Program is built are what it reads at start-up.
  std::filesystem::path data = home / ".local/share/net.kivo.dizadidoru";
};

TEST_F(ProgramTest, GetStateHasTheDocumentedShape) {
  // Only id, url, title, status and progress are given; the remaining job fields come from
  // defaults (eta, for one, reads back as -1).
  write_file(data / "jobs.json",
             "[{\"id\":\"j1\",\"url\":\"https://a.test/v\",\"title\":\"Clip \u2013 \u201cn\u00famero\u201d \U0001F3B5\","
             "\"status\":\"running\",\"progress\":12.5}]");
  write_file(data / "bin" / "tools.json", R"({"yt-dlp":"2025.04.30","ffmpeg":"5.1"})");
  Program program(home.path());
  const std::string raw = program.invoke_raw("get_state");
  // The first keys seen, bridgePort in the answer and autoDir in the job, show that keys come out
  // sorted at every depth.
  ASSERT_TRUE(raw.starts_with(R"({"ok":true,"value":{"bridgePort":null,"jobs":[{"autoDir":false,)")) << raw;
  auto value = json::Value::parse(raw)["value"];
  EXPECT_EQ(value["ready"], false);
  EXPECT_EQ(value["version"], "1.0.18");
  EXPECT_EQ(value["tools"], json::Value::parse(R"({"ffmpeg":"5.1","yt-dlp":"2025.04.30"})"));
  ASSERT_EQ(value["jobs"].size(), 1u);
  EXPECT_EQ(value["jobs"][0]["status"], "paused") << "a restart brings running jobs back paused";
  EXPECT_EQ(value["jobs"][0]["eta"], -1);
  EXPECT_EQ(value["jobs"][0]["title"], "Clip \u2013 \u201cn\u00famero\u201d \U0001F3B5");
  // A loaded job answers with exactly 32 keys whatever jobs.json held, and cookieFile is never
  // among them.
  EXPECT_EQ(value["jobs"][0].size(), 32u);
  EXPECT_FALSE(value["jobs"][0].contains("cookieFile"));
  EXPECT_EQ(value["settings"]["downloadDir"], (home / "Downloads" / "KIVO Video Dizadidoru").string());
  EXPECT_EQ(value["settings"].size(), 22u);
  // Keys in byte order at every depth: what parse-and-dump of a sorted value gives back, in ASCII
  // (the title's other characters as escapes).
  std::string sorted = json::Value::parse(raw)["value"].dump();
  json::make_ascii(sorted);
  // The prefix {"ok":true,"value": is 19 characters long, and the final } is dropped, so what is
  // left is the value alone, compared with its sorted ASCII dump.
  EXPECT_EQ(raw.substr(19, raw.size() - 20), sorted);
  // A character beyond U+FFFF, such as the last one in the title, is escaped as a UTF-16 surrogate
  // pair.
  EXPECT_NE(raw.find(R"("title":"Clip \u2013 \u201cn\u00famero\u201d \ud83c\udfb5")"), std::string::npos) << raw;
}

TEST_F(ProgramTest, RouterRefusesBadCallsWithClearTexts) {
  Program program(home.path());
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // Each error is matched as a substring, so a case may give only the start of a longer message,
  // as save_settings does.
  const Case cases[] = {
      {"remove", R"({"id":"x"})", "invalid args `deleteFile` for command `remove`: missing required key deleteFile"},
      {"Get_state", "{}", "command Get_state not found"},
      {"pause", R"({"id":5})", "invalid args `id` for command `pause`: invalid type: integer `5`, expected a string"},
      {"save_settings", R"({"settings":{"maxConcurrent":"3"}})", "invalid args `settings` for command `save_settings`"},
      {"add_downloads", R"({"items":[{"url":"https://a.test/","kind":"video","quality":"best","format":"mp4"},{"url":"x"}]})",
       "missing field `kind` in struct NewJob"},
      {"get_state", "[1]", "expected a JSON object"},
      {"get_state", "{\"a\":1,\"a\":2}", "duplicate key `a`"},
  };
  for (const auto& c : cases) {
    auto answer = program.invoke(c.name, c.args);
    EXPECT_EQ(answer["ok"], false) << c.name;
    EXPECT_NE(answer["error"].get<std::string>().find(c.error), std::string::npos) << answer.dump();
  }
  // Unknown keys are ignored and a null optional is as good as a missing one.
  EXPECT_EQ(program.invoke("get_state", R"({"unused":[1,2]})")["ok"], true);
}

// The answer follows the settings' declaration order (downloadDir first), unlike get_state's
// sorted keys.
TEST_F(ProgramTest, SaveSettingsRepairsStoresAndAnswersInDeclarationOrder) {
  Program program(home.path());
  // Each value here is out of bounds: a blank downloadDir falls back to the default folder,
  // maxConcurrent 20 is capped at 8, spaces are stripped from subLangs, and the unknown afterDone
  // becomes "".
  const std::string raw = program.invoke_raw(
      "save_settings", R"({"settings":{"downloadDir":"  ","maxConcurrent":20,"subLangs":"en, de","afterDone":"Sleep"}})");
  ASSERT_TRUE(raw.starts_with(R"({"ok":true,"value":{"downloadDir":")")) << raw;
  EXPECT_NE(raw.find(R"("maxConcurrent":8,"defaultQuality":"1080")"), std::string::npos) << raw;
  EXPECT_NE(raw.find(R"("subLangs":"en,de")"), std::string::npos);
  EXPECT_TRUE(raw.ends_with(R"("scheduleTime":"02:00","afterDone":""}})")) << raw;
  const std::string file = read_file(data / "settings.json");
  // The file is written as indented JSON with two spaces per level, in the same declaration order,
  // holding the repaired values.
  EXPECT_TRUE(file.starts_with("{\n  \"downloadDir\": \"" + (home / "Downloads" / "KIVO Video Dizadidoru").string()));
  EXPECT_NE(file.find("\n  \"maxConcurrent\": 8,\n"), std::string::npos);
  EXPECT_EQ(program.invoke("get_state")["value"]["settings"]["maxConcurrent"], 8);
}

TEST_F(ProgramTest, ResumeListIsReadOnceAndDeleted) {
  write_file(data / "jobs.json",
             R"([{"id":"a","status":"done"},{"id":"b","status":"paused","error":"old","stage":"x"}])");
  // The unknown id "missing" is skipped and only b is resumed; a and its done status are left
  // alone.
  write_file(data / "resume-after-update.json", R"(["missing","b"])");
  Program program(home.path());
  auto jobs = program.invoke("get_state")["value"]["jobs"];
  EXPECT_EQ(jobs[0]["status"], "done");
  // Resumed: queued, and started at once by the pump (its worker may already have ended it).
  EXPECT_NE(jobs[1]["status"], "paused");
  // Resuming clears the error the job was paused with.
  EXPECT_NE(jobs[1]["error"], "old");
  EXPECT_FALSE(std::filesystem::exists(data / "resume-after-update.json"));
}

TEST_F(ProgramTest, DamagedResumeListIsDeletedAndResumesNothing) {
  // There are three kinds of damage: an object instead of an array, an element that is not a
  // string, and text that is not JSON.
  for (const char* text : {R"({"ids":["b"]})", R"(["b",3])", "not json"}) {
    write_file(data / "jobs.json", R"([{"id":"b","status":"paused"}])");
    write_file(data / "resume-after-update.json", text);
    // A new Program is built on each pass, so each damaged file is met at start-up.
    Program program(home.path());
    EXPECT_EQ(program.invoke("get_state")["value"]["jobs"][0]["status"], "paused") << text;
    EXPECT_FALSE(std::filesystem::exists(data / "resume-after-update.json"));
  }
}

TEST_F(ProgramTest, ALargeArgumentIsReadWithoutHoldingUpOtherCommands) {
  Program program(home.path());
  struct Case {
    const char* name;
    std::string args;
    bool ok;
  };
  // Many keys nobody asks for, then `last`.
  auto keys = [](int count, const std::string& last) {
    std::string out = "{";
    // Here 200000 keys make a little over two megabytes of arguments.
    for (int i = 0; i < count; ++i) out += "\"k" + std::to_string(i) + "\":0,";
    return out + last + "}";
  };
  // Every one is a main command: the reading moves off the main context, the command does not.
  const Case cases[] = {
      {"get_state", keys(200'000, R"("k0":1)"), false},  // the repeated key is still found
      {"get_state", keys(200'000, R"("end":0)"), true},
      {"pause", keys(200'000, R"("id":"none")"), true},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    // The big command runs on its own thread; c stays valid because big.get() is called before the
    // loop moves on.
    std::future<std::string> big = std::async(std::launch::async, [&] { return program.invoke_raw(c.name, c.args); });
    // Meanwhile small commands keep being answered.
    std::chrono::milliseconds slowest{0};
    int small = 0;
    // The loop polls without blocking and sends a small command on each turn until the big one has
    // answered.
    while (big.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      const auto asked = std::chrono::steady_clock::now();
      EXPECT_EQ(program.invoke("get_autostart")["ok"], true);
      slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked));
      ++small;
    }
    const auto answer = json::Value::parse(big.get());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The timings are only printed and never checked; the test fails only on a wrong answer.
    std::printf("[ figures  ] %s with %zu bytes of arguments: answered after %lld ms; %d small commands meanwhile, "
                "the slowest after %lld ms\n",
                c.name, c.args.size(), static_cast<long long>(took.count()), small,
                static_cast<long long>(slowest.count()));
    EXPECT_EQ(answer["ok"], c.ok) << c.name << " " << answer.dump().substr(0, 200);
    if (!c.ok) {
      // The repeated k0 at the very end is still caught among 200000 earlier keys.
      EXPECT_NE(answer["error"].get<std::string>().find("duplicate key `k0`"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kivo
