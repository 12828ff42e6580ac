// Link analysis and file downloads through the whole program (web shell), with the stand-in
// engine, the loopback file server and Debian's aria2c.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "support/file_server.h"
#include "support/probe_engine.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo {
namespace {

using json::Value;
using testing::FileServer;
using testing::ProbeEngine;
using testing::Program;
using testing::TempDir;

// Just over 3 MiB and not a round size; the download test below expects byte i of the served file
// to equal i % 251.
constexpr std::size_t kArchiveSize = 3 * 1024 * 1024 + 17;

class AnalysisProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.routes(Value::array({
        {{"path", "/files/archive.zip"}, {"size", kArchiveSize}, {"range", true},
         {"headers", Value::array({Value::array({"Content-Type", "application/zip"})})}},
        {{"path", "/watch"}, {"body", "<html>"}, {"headers", Value::array({Value::array({"Content-Type", "text/html"})})}},
    }));
  }

  // Declaration order matters: data and engine are built from home, so home must come first.
  TempDir home;
  std::filesystem::path data = home / ".local/share/net.kivo.dizadidoru";
  ProbeEngine engine{data / "bin", home.path()};
  FileServer server;
};

TEST_F(AnalysisProgramTest, AnalyzeAnswersFileAndSingleResults) {
  Program program(home.path());
  const std::string link = server.url("/files/archive.zip");
  // The link is padded with spaces and a newline; the expected url below is the bare link, so
  // analyze trims its input.
  auto file = program.invoke("analyze", Value{{"url", "  " + link + "\n"}, {"playlist", false}}.dump());
  ASSERT_EQ(file["ok"], true) << file.dump();
  // A file result: ext upper-cased from the name, mime from the route's Content-Type, resumable
  // because the route supports byte ranges, size the route's exact size.
  EXPECT_EQ(file["value"].dump(), R"({"ext":"ZIP","host":"127.0.0.1","mime":"application/zip","name":"archive.zip",)"
                                  R"("resumable":true,"size":)" + std::to_string(kArchiveSize) +
                                      R"(,"type":"file","url":")" + link + R"("})");

  // The engine's next run prints this JSON; a title with no formats gives a "single" result.
  engine.answer({{"stdout", {{"title", "Clip"}, {"formats", Value::array()}}}});
  auto single = program.invoke("analyze", Value{{"url", server.url("/watch")}, {"playlist", false}, {"cookieRef", nullptr}}.dump());
  ASSERT_EQ(single["ok"], true) << single.dump();
  EXPECT_EQ(single["value"]["type"], "single");
  // infoRef names a file the analysis stored under data/info.
  EXPECT_TRUE(std::filesystem::exists(data / "info" / single["value"]["infoRef"].get<std::string>()));

  auto bad = program.invoke("analyze", R"({"url": "no link", "playlist": false})");
  EXPECT_EQ(bad["error"], "Please paste a full web link (starting with http:// or https://).");
  // prefetch gives a null value whether or not the link is usable.
  EXPECT_EQ(program.invoke("prefetch", R"({"url": "no link"})")["value"], nullptr);
  EXPECT_EQ(program.invoke("prefetch", Value{{"url", server.url("/watch")}}.dump())["value"], nullptr);
}

TEST_F(AnalysisProgramTest, PrefetchWarmsTheCacheForTheLaterAnalyze) {
  Program program(home.path());
  // The probe sleeps 0.2 s, so it is still working or just done when the analyze below arrives.
  engine.answer({{"stdout", {{"title", "Warm"}, {"formats", Value::array()}}}, {"sleep", 0.2}});
  // A non-web scheme starts no probe; the run count checked below is one, all of it the /watch
  // probe.
  EXPECT_EQ(program.invoke("prefetch", R"({"url": "ftp://a.test/x"})")["value"], nullptr);
  const std::string link = server.url("/watch");
  EXPECT_EQ(program.invoke("prefetch", Value{{"url", link}}.dump())["value"], nullptr);

  // Waits up to 20 s, polling every 20 ms, until the prefetch's probe has started.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (engine.runs().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto warm = program.invoke("analyze", Value{{"url", link}, {"playlist", false}}.dump());
  ASSERT_EQ(warm["ok"], true) << warm.dump();
  EXPECT_EQ(warm["value"]["title"], "Warm");
  auto runs = engine.runs();
  ASSERT_EQ(runs.size(), 1u) << "the analyze shared the prefetch's probe";
  // The probed link is the last argument of the engine's command line.
  EXPECT_EQ(runs[0]["argv"].back(), link);
}

TEST_F(AnalysisProgramTest, AFileJobDownloadsWithAria2cIntoItsCategoryFolder) {
  std::filesystem::create_symlink("/usr/bin/aria2c", data / "bin" / "aria2c");
  Program program(home.path());
  const std::string link = server.url("/files/archive.zip");
  auto added = program.invoke(
      "add_downloads", Value{{"items", Value::array({{{"url", link}, {"kind", "file"}, {"quality", ""}, {"format", ""}}})}}.dump());
  ASSERT_EQ(added["ok"], true) << added.dump();

  Value job;
  // Polls get_state every 100 ms for up to 60 s until the first job is done or failed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    job = program.invoke("get_state")["value"]["jobs"][0];
    if (job["status"] == "done" || job["status"] == "error") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(job["status"], "done") << job.dump();

  const auto folder = program.invoke("get_state")["value"]["settings"]["downloadDir"].get<std::string>();
  // A .zip lands in the Compressed folder inside downloadDir.
  const auto target = std::filesystem::path(folder) / "Compressed" / "archive.zip";
  EXPECT_EQ(job["file"], target.string());
  const std::string bytes = testing::read_file(target);
  ASSERT_EQ(bytes.size(), kArchiveSize);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) != i % 251) FAIL() << "byte " << i << " differs";
}

// A name from the server longer than the disk takes: the add dialog offers the name the download
// then takes, cut in its stem, its extension kept.
TEST_F(AnalysisProgramTest, TheDialogOffersTheNameTheDownloadTakes) {
  std::filesystem::create_symlink("/usr/bin/aria2c", data / "bin" / "aria2c");
  // Each 日 is 3 bytes in UTF-8: 100 × 3 + 4 = 304 bytes, past the 255 bytes a file name may take.
  std::string long_name, encoded;
  for (int i = 0; i < 100; ++i) long_name += "日";
  long_name += ".mp4";  // 304 bytes
  // ASCII bytes pass as they are; each other byte becomes %XX in upper-case hex, the form
  // filename*=UTF-8'' takes.
  for (unsigned char c : long_name) encoded += c < 0x80 ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  server.routes(Value::array({{{"path", "/long"}, {"size", 1000}, {"range", true},
                               {"headers", Value::array({Value::array({"Content-Type", "video/mp4"}),
                                                         Value::array({"Content-Disposition",
                                                                       "attachment; filename*=UTF-8''" + encoded})})}}}));
  Program program(home.path());
  const std::string link = server.url("/long");
  auto analysed = program.invoke("analyze", Value{{"url", link}, {"playlist", false}}.dump());
  ASSERT_EQ(analysed["ok"], true) << analysed.dump();
  const std::string offered = analysed["value"]["name"].get<std::string>();
  EXPECT_LE(offered.size(), 255u);
  EXPECT_TRUE(offered.ends_with(".mp4")) << offered;
  // The offered stem, .mp4 stripped, must be a prefix of the long name: the cut is at the end of
  // the stem.
  EXPECT_TRUE(long_name.starts_with(offered.substr(0, offered.size() - 4))) << offered;

  // As the dialog adds it: the name it showed, as the file name.
  auto added = program.invoke("add_downloads", Value{{"items", Value::array({{{"url", link},
                                                                              {"kind", "file"},
                                                                              {"quality", ""},
                                                                              {"format", "mp4"},
                                                                              {"title", offered},
                                                                              {"fileName", offered}}})}}
                                                   .dump());
  ASSERT_EQ(added["ok"], true) << added.dump();
  Value job;
  // Retries the check until the job is done or failed, or eventually gives up.
  ASSERT_TRUE(testing::eventually([&] {
    job = program.invoke("get_state")["value"]["jobs"][0];
    return job["status"] == "done" || job["status"] == "error";
  }));
  ASSERT_EQ(job["status"], "done") << job.dump();
  // The file on disk takes exactly the name the dialog offered.
  EXPECT_EQ(std::filesystem::path(job["file"].get<std::string>()).filename().string(), offered);
}

}  // namespace
}  // namespace kivo
