// Searches through the real engine (Debian's yt-dlp) that cannot be answered: a loopback page that
// is served once and then goes away, and the sites' own searches on a machine without a network
// (the engine started in a network namespace of its own, where only loopback exists). The engine
// prints "null", or a search whose every page failed, and exits with 1: the search answers the
// engine's reason, never an empty page.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "platform/os/process.h"
#include "programs/engine_command.h"
#include "programs/runner.h"
#include "search/engine_search.h"
#include "support/closed_port.h"
#include "support/folder_server.h"
#include "support/temp_dir.h"

namespace kivo::search {
namespace {

namespace fs = std::filesystem;

const fs::path kEngine = "/usr/bin/yt-dlp";
const fs::path kUnshare = "/usr/bin/unshare";

class RealEngineSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kEngine)) GTEST_SKIP() << kEngine << " is not installed";
    fs::create_directories(folders.tools);
    fs::create_symlink(kEngine, folders.tools / "yt-dlp");
  }

  // The engine as the program runs it; `offline` starts it where nothing but loopback exists. The
  // program's time limit is for a machine at ease: on a busy one the engine alone may take longer
  // to start than that, and these tests judge its reason, not its speed.
  EngineSearch engine(bool offline = false) const {
    return {[folders = folders, offline](const std::vector<std::string>& args,
                                         std::chrono::seconds limit) -> std::expected<EngineOutput, std::string> {
              limit = std::max(limit, std::chrono::seconds(300));
              auto command = programs::engine_command(folders, args);
              if (offline) {
                command.args.insert(command.args.begin(), {"--map-root-user", "--net", command.program.string()});
                command.program = kUnshare;
              }
              auto run = programs::run_with_timeout(command, limit);
              if (!run) return std::unexpected(run.error());
              return EngineOutput{std::move(run->stdout_text), std::move(run->stderr_text), run->success};
            },
            folders.data / "cache"};
  }

  testing::TempDir dir;
  programs::Folders folders{dir / "bin", dir.path()};
};

TEST_F(RealEngineSearchTest, APageThatGoesAwayGivesTheEnginesReason) {
  testing::TempDir site;
  testing::write_file(site / "list.html", "<!DOCTYPE html><html><head><title>Two</title></head><body>"
                                          "<video src=\"a.mp4\"></video><video src=\"b.mp4\"></video></body></html>");
  auto server = std::make_unique<testing::FolderServer>(site.path());
  const std::string page = server->url("/list.html");
  const std::string refused = "[generic] Unable to download webpage: [Errno 111] Connection refused "
                              "(caused by TransportError('[Errno 111] Connection refused'))";

  struct Case {
    const char* what;
    std::function<void()> before;
    std::expected<std::size_t, std::string> answer;  // how many entries, or the error
  };
  const Case cases[] = {
      {"served", [] {}, 2u},
      {"removed", [&] { fs::remove(site / "list.html"); },
       std::unexpected("[generic] Unable to download webpage: HTTP Error 404: File not found "
                       "(caused by <HTTPError 404: File not found>)")},
      {"its server stopped", [&] { server.reset(); }, std::unexpected(refused)},
  };
  for (const auto& c : cases) {
    c.before();
    auto got = run_search_tool(engine(), page, std::nullopt);
    ASSERT_EQ(got.has_value(), c.answer.has_value()) << c.what << ": " << (got ? "a list" : got.error());
    if (got) EXPECT_EQ(got->size(), *c.answer) << c.what;
    else EXPECT_EQ(got.error(), c.answer.error()) << c.what;
  }

  auto nobody = run_search_tool(engine(), "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/", std::nullopt);
  ASSERT_FALSE(nobody.has_value());
  EXPECT_EQ(nobody.error(), refused);
}

TEST_F(RealEngineSearchTest, ASiteSearchWithoutANetworkGivesTheEnginesReason) {
  auto namespace_test = programs::run_to_end({.program = kUnshare, .args = {"--map-root-user", "--net", "true"}},
                                             std::chrono::seconds(30));
  if (!namespace_test || !namespace_test->success) GTEST_SKIP() << "no network namespace of our own here";
  // The system's words for a name that cannot be looked up follow; they differ between systems.
  const std::string reason = "Unable to download API page: ";
  auto sound = soundcloud_search(engine(true), "rain", 1);
  ASSERT_FALSE(sound.has_value()) << sound->items.size() << " results";
  EXPECT_TRUE(sound.error().starts_with(reason)) << sound.error();
  auto video = ytdlp_youtube_search(engine(true), sites(), "rain");
  ASSERT_FALSE(video.has_value()) << video->items.size() << " results";
  EXPECT_TRUE(video.error().starts_with(reason)) << video.error();
}

}  // namespace
}  // namespace kivo::search
