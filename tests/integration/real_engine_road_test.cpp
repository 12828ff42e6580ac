// The roads that run the engine, through the whole program (web shell), with the programs
// scripts/setup installs (Debian's yt-dlp, ffmpeg and aria2c, npm's deno) adopted by the first-run
// setup into a new data folder, against pages served on 127.0.0.1. One program and one set of pages
// serve the tests of one run of this file; each test works on links of its own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "support/closed_port.h"
#include "support/folder_server.h"
#include "support/media_files.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

const char* const kSystemPrograms[] = {"/usr/bin/yt-dlp", "/usr/bin/ffmpeg", "/usr/bin/ffprobe", "/usr/local/bin/deno"};

// A page with one video offered in two sizes, as a site's player page carries it.
std::string video_page(const std::string& title) {
  return "<!DOCTYPE html><html><head><title>" + title +
         "</title></head><body><video controls>"
         "<source src=\"clip.mp4\" type=\"video/mp4\" res=\"120\" label=\"120p\">"
         "<source src=\"small.mp4\" type=\"video/mp4\" res=\"60\" label=\"60p\"></video></body></html>";
}

// A page listing videos one after the other, as a channel's page does.
std::string listing_page(const std::string& title, int count) {
  std::string page = "<!DOCTYPE html><html><head><title>" + title + "</title></head><body>";
  for (int i = 1; i <= count; ++i) page += "<video src=\"clip" + std::to_string(i) + ".mp4\"></video>";
  return page + "</body></html>";
}

class RealEngineRoadTest : public ::testing::Test {
 protected:
  struct World {
    testing::TempDir home;
    fs::path site = home / "site";
    std::unique_ptr<testing::FolderServer> server;
    std::unique_ptr<testing::Program> program;
    Value setup;  // the first-run setup's answer
  };

  static void SetUpTestSuite() {
    for (const char* p : kSystemPrograms)
      if (!fs::exists(p)) return;
    world = new World;
    fs::create_directories(world->site);
    testing::make_bars_with_tone(world->site / "clip.mp4", 2, "160x120");
    testing::make_bars_with_tone(world->site / "small.mp4", 2, "80x60");
    for (int i = 1; i <= 3; ++i) fs::copy_file(world->site / "small.mp4", world->site / ("clip" + std::to_string(i) + ".mp4"));
    testing::write_file(world->site / "watch.html", video_page("Loopback Clip"));
    testing::write_file(world->site / "two.html", listing_page("Two Clips", 2));
    testing::write_file(world->site / "channel.html", listing_page("Loopback Channel", 2));
    world->server = std::make_unique<testing::FolderServer>(world->site);
    // A new data folder, and the maker's server out of reach (the program's stand-in for tests).
    world->program = std::make_unique<testing::Program>(world->home.path());
    world->setup = world->program->invoke("setup_tools", "{}", kEngineLimit);
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    if (!world) GTEST_SKIP() << "the programs scripts/setup installs are not all here";
  }

  static testing::Program& program() { return *world->program; }
  static std::string link(const std::string& path) { return world->server->url(path); }
  static fs::path downloads() { return world->home / "Downloads" / "KIVO Video Dizadidoru"; }

  // Commands that run the engine may wait for it as long as the program does (150 s for a page).
  static constexpr auto kEngineLimit = 170s;

  static Value ok(const std::string& name, const Value& args = Value::object()) {
    auto answer = program().invoke(name, args.dump(), kEngineLimit);
    EXPECT_EQ(answer["ok"], true) << name << " " << answer.dump();
    return answer["value"];
  }
  // Adds the downloads and waits for each to end; gives the jobs as they ended.
  static std::vector<Value> download(const Value& items) {
    const Value ids = ok("add_downloads", {{"items", items}});
    std::vector<Value> ended;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      ended.clear();
      const Value jobs = ok("get_state")["jobs"];
      for (const auto& job : jobs)
        for (const auto& id : ids)
          if (job["id"] == id && (job["status"] == "done" || job["status"] == "error")) ended.push_back(job);
      if (ended.size() == ids.size()) return ended;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "still at work: " << ok("get_state")["jobs"].dump();
    return ended;
  }

  // The follow with that id, after checks until `done` holds for it; adds up what the checks
  // answered in `queued`. The program checks on its own two minutes after it starts, which a busy
  // machine reaches within these tests; a check asked for while that one runs answers 0 and leaves
  // the work to it (which may have read the list before the test changed it), so this asks again.
  static Value checked_follow(const Value& id, const std::function<bool(const Value&)>& done,
                              std::int64_t& queued) {
    Value now;
    const auto deadline = std::chrono::steady_clock::now() + kEngineLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      queued += ok("follow_check").get<std::int64_t>();
      for (const auto& f : ok("follow_list"))
        if (f["id"] == id) now = f;
      if (now.is_object() && done(now)) return now;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no check gave the follow its state: " << now.dump();
    return now;
  }

  static inline World* world = nullptr;
};

TEST_F(RealEngineRoadTest, FirstRunSetupAdoptsTheSystemProgramsWithoutTheMakersServer) {
  ASSERT_EQ(world->setup["ok"], true) << world->setup.dump();
  for (const char* id : {"yt-dlp", "ffmpeg", "ffprobe", "deno"})
    EXPECT_NE(std::find(world->setup["value"].begin(), world->setup["value"].end(), id), world->setup["value"].end())
        << id;
  const fs::path bin = world->home / ".local/share/net.kivo.dizadidoru/bin";
  EXPECT_TRUE(fs::exists(bin / "deno"));
  EXPECT_EQ(ok("get_state")["ready"], true);
}

TEST_F(RealEngineRoadTest, APageWithAVideoIsReadAndDownloadedAsVideoAsMp3AndAsAPart) {
  const Value info = ok("analyze", {{"url", link("/watch.html")}, {"playlist", false}});
  ASSERT_EQ(info["type"], "single") << info.dump();
  EXPECT_TRUE(info["title"].get<std::string>().starts_with("Loopback Clip")) << info["title"];
  std::vector<std::int64_t> heights;
  for (const auto& q : info["qualities"]) heights.push_back(q["height"].get<std::int64_t>());
  EXPECT_EQ(heights, (std::vector<std::int64_t>{120, 60}));

  const Value video = {{"url", link("/watch.html")}, {"kind", "video"}, {"quality", "best"}, {"format", "mp4"},
                       {"title", info["title"]}, {"infoRef", info["infoRef"]}};
  const Value audio = {{"url", link("/watch.html")}, {"kind", "audio"}, {"quality", "best"}, {"format", "mp3"}};
  const Value part = {{"url", link("/watch.html")}, {"kind", "video"}, {"quality", "best"}, {"format", "mp4"},
                      {"section", "0.5-1.5"}};
  const auto jobs = download(Value::array({video, audio, part}));
  ASSERT_EQ(jobs.size(), 3u);
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.dump());
    ASSERT_EQ(job["status"], "done");
    const fs::path file = job["file"].get<std::string>();
    EXPECT_GT(fs::file_size(file), 1000u);
    if (job["kind"] == "audio") {
      EXPECT_EQ(file.parent_path(), downloads() / "Music");
      EXPECT_EQ(file.extension(), ".mp3");
    } else {
      EXPECT_EQ(file.parent_path(), downloads() / "Videos");
      EXPECT_EQ(file.extension(), ".mp4");
    }
  }
  const std::string part_name = fs::path(jobs[2]["file"].get<std::string>()).filename().string();
  EXPECT_NE(part_name.find("(0m01s-0m02s)"), std::string::npos) << part_name;
}

TEST_F(RealEngineRoadTest, APageWithSeveralVideosIsReadAsAListAndOneIsDownloaded) {
  const Value list = ok("analyze", {{"url", link("/two.html")}, {"playlist", true}});
  ASSERT_EQ(list["type"], "playlist") << list.dump();
  ASSERT_EQ(list["entries"].size(), 2u) << list.dump();
  const Value entry = list["entries"][1];
  const auto jobs = download(Value::array({{{"url", entry["url"]}, {"kind", "video"}, {"quality", "best"},
                                            {"format", "mp4"}, {"title", entry["title"]}, {"playlist", list["title"]}}}));
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(jobs[0]["status"], "done") << jobs[0].dump();
  EXPECT_EQ(fs::path(jobs[0]["file"].get<std::string>()).parent_path(), downloads() / "Videos" / "Two Clips");
}

TEST_F(RealEngineRoadTest, AChannelPageIsFollowedAndItsNewVideoQueued) {
  const Value follow = ok("follow_add", {{"url", link("/channel.html")}, {"kind", "video"}});
  EXPECT_EQ(follow["name"], "Loopback Channel") << follow.dump();
  EXPECT_EQ(follow["seen"].size(), 2u) << follow.dump();

  testing::write_file(world->site / "channel.html", listing_page("Loopback Channel", 3));
  std::int64_t queued = 0;
  const Value checked = checked_follow(follow["id"], [](const Value& f) { return f["downloaded"] == 1; }, queued);
  EXPECT_LE(queued, 1) << "one new video, queued by this check or by the program's own";
  EXPECT_EQ(checked["seen"].size(), 3u) << checked.dump();
  Value job;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    const Value jobs = ok("get_state")["jobs"];
    for (const auto& j : jobs)
      if (j["playlist"] == "Loopback Channel") job = j;
    if (!job.is_null() && (job["status"] == "done" || job["status"] == "error")) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(job["status"], "done") << job.dump();
  EXPECT_EQ(fs::path(job["file"].get<std::string>()).parent_path(), downloads() / "Videos" / "Loopback Channel");
  for (const auto& f : ok("follow_list"))
    if (f["id"] == follow["id"]) {
      EXPECT_EQ(f["error"], "");
    }
}

TEST_F(RealEngineRoadTest, AnAddressWhereNothingListensFailsWithTheEnginesReason) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/watch.html";
  auto read = program().invoke("analyze", Value{{"url", nowhere}, {"playlist", false}}.dump(), kEngineLimit);
  ASSERT_EQ(read["ok"], false);
  // The page words this as "Network problem" (see the page's helper tests for this very text).
  EXPECT_EQ(read["error"], "[generic] Unable to download webpage: [Errno 111] Connection refused "
                           "(caused by TransportError('[Errno 111] Connection refused'))");

  const auto jobs = download(Value::array({{{"url", nowhere}, {"kind", "audio"}, {"quality", "best"}, {"format", "mp3"}}}));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["status"], "error");
  EXPECT_NE(jobs[0]["error"].get<std::string>().find("Connection refused"), std::string::npos) << jobs[0].dump();
}

TEST_F(RealEngineRoadTest, AChannelThatCannotBeReadSaysWhy) {
  const std::string refused = "[generic] Unable to download webpage: [Errno 111] Connection refused "
                              "(caused by TransportError('[Errno 111] Connection refused'))";
  const std::string not_found = "[generic] Unable to download webpage: HTTP Error 404: File not found "
                                "(caused by <HTTPError 404: File not found>)";
  // The engine prints "null" for these and exits with 1; following answers its reason.
  const std::pair<std::string, std::string> unreadable[] = {
      {"http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/channel.html", refused},
      {link("/no-such-channel.html"), not_found},
  };
  for (const auto& [url, error] : unreadable) {
    auto answer = program().invoke("follow_add", Value{{"url", url}, {"kind", "video"}}.dump(), kEngineLimit);
    EXPECT_EQ(answer["ok"], false) << url;
    EXPECT_EQ(answer["error"], error) << url;
  }

  // Channels that were there when followed: one page removed, one server stopped.
  testing::write_file(world->site / "leaving.html", listing_page("Leaving Channel", 2));
  testing::TempDir closing_site;
  testing::write_file(closing_site / "channel.html", listing_page("Closing Channel", 2));
  auto closing = std::make_unique<testing::FolderServer>(closing_site.path());
  struct Case {
    std::string url;
    std::string error;
    Value follow;  // as followed
  };
  std::vector<Case> gone = {{link("/leaving.html"), not_found, {}}, {closing->url("/channel.html"), refused, {}}};
  for (auto& c : gone) {
    c.follow = ok("follow_add", {{"url", c.url}, {"kind", "video"}});
    ASSERT_EQ(c.follow["seen"].size(), 2u) << c.follow.dump();
  }
  fs::remove(world->site / "leaving.html");
  closing.reset();

  std::int64_t queued = 0;
  for (const auto& c : gone) {
    const Value now = checked_follow(c.follow["id"], [&](const Value& f) { return f["error"] == c.error; }, queued);
    ASSERT_TRUE(now.is_object()) << c.url;
    EXPECT_EQ(now["seen"], c.follow["seen"]) << c.url;
    EXPECT_GE(now["lastCheck"], c.follow["lastCheck"]) << c.url;
  }
  EXPECT_EQ(queued, 0);
}

}  // namespace
}  // namespace kivo
