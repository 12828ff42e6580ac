// What the engine understands, asked of a stand-in engine that logs every call: read from its help
// text, asked once per engine build, asked again when the engine changes.
#include "programs/engine_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "programs/engine_command.h"
#include "support/temp_dir.h"

namespace kivo::programs {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

const std::string kNewHelp =
    "Usage: yt-dlp [OPTIONS] URL [URL...]\n\n"
    "Options:\n"
    "  General Options:\n"
    "    -h, --help                      Print this help text and exit\n"
    "    --js-runtimes RUNTIME           Additional JavaScript runtime to enable\n"
    "                                    --no-such-option in a description\n"
    "    -o, --output [TYPES:]TEMPLATE   Output filename template\n";
const std::string kOldHelp =
    "Usage: yt-dlp [OPTIONS] URL [URL...]\n\n"
    "    -h, --help                      Print this help text and exit\n"
    "    -o, --output [TYPES:]TEMPLATE   Output filename template\n";

TEST(OptionsInHelpTest, OnlyTheSwitchesThatOpenALine) {
  EXPECT_EQ(options_in_help(kNewHelp), (std::set<std::string>{"-h", "--help", "--js-runtimes", "-o", "--output"}));
  EXPECT_EQ(options_in_help("Usage: yt-dlp [OPTIONS] URL [URL...]\n\nyt-dlp: error: no such option: --help\n"),
            std::set<std::string>{});
  EXPECT_EQ(options_in_help("  --last-line-without-end"), std::set<std::string>{"--last-line-without-end"});
}

class EngineOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_engine_options();
    fs::create_directories(tools);
  }
  void TearDown() override { forget_engine_options(); }

  // Puts an engine in place the way an installation does (a new file renamed over the old one):
  // it logs each call and answers "--help" with `help`, or fails with `exit_code`.
  void install_engine(const std::string& help, int exit_code = 0) {
    write_file(dir / "help.txt", help);
    const fs::path staged = tools / "yt-dlp.new";
    write_file(staged, "#!/bin/sh\necho \"$*\" >> '" + (dir / "calls.log").string() + "'\ncat '" +
                           (dir / "help.txt").string() + "'\nexit " + std::to_string(exit_code) + "\n");
    fs::permissions(staged, fs::perms::owner_all);
    fs::rename(staged, tools / "yt-dlp");
  }
  std::size_t calls() const {
    const std::string log = read_file(dir / "calls.log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  testing::TempDir dir;
  fs::path tools = dir / "bin";
};

TEST_F(EngineOptionsTest, AskedOncePerEngineAndAgainWhenItChanges) {
  EXPECT_FALSE(engine_supports(tools, "--js-runtimes")) << "no engine";
  EXPECT_EQ(calls(), 0u);

  install_engine(kNewHelp);
  EXPECT_TRUE(engine_supports(tools, "--js-runtimes"));
  EXPECT_TRUE(engine_supports(tools, "--js-runtimes"));
  EXPECT_FALSE(engine_supports(tools, "--no-such-option"));
  EXPECT_EQ(read_file(dir / "calls.log"), "--ignore-config --help\n");

  forget_engine_options();  // a new start of the program finds the answer on disk
  EXPECT_TRUE(engine_supports(tools, "--js-runtimes"));
  EXPECT_EQ(calls(), 1u);

  install_engine(kOldHelp);  // an update replaced the engine
  EXPECT_FALSE(engine_supports(tools, "--js-runtimes"));
  EXPECT_EQ(calls(), 2u);

  // The same file recorded as another version (an engine that updates the files beside it).
  write_file(dir / "help.txt", kNewHelp);
  EXPECT_FALSE(engine_supports(tools, "--js-runtimes"));
  write_file(tools / "tools.json", R"({"yt-dlp":"2026.01.01"})");
  EXPECT_TRUE(engine_supports(tools, "--js-runtimes"));
  EXPECT_EQ(calls(), 3u);
}

TEST_F(EngineOptionsTest, AnEngineThatGivesNoListIsNotAskedAgainUntilTheNextStart) {
  install_engine(kNewHelp, 2);
  EXPECT_FALSE(engine_supports(tools, "--js-runtimes"));
  EXPECT_FALSE(engine_supports(tools, "--js-runtimes"));
  EXPECT_EQ(calls(), 1u);
  EXPECT_FALSE(fs::exists(tools / "engine-options.json")) << "no answer is kept on disk";
  forget_engine_options();
  EXPECT_FALSE(engine_supports(tools, "--js-runtimes"));
  EXPECT_EQ(calls(), 2u);
}

TEST_F(EngineOptionsTest, TheScriptRuntimeGoesOnlyToAnEngineThatTakesIt) {
  const Folders folders{tools, dir.path()};
  const settings::Settings settings;
  const std::vector<std::string> runtime = {"--js-runtimes", "deno:" + (tools / "deno").string()};
  auto has_runtime = [&] {
    const auto args = ytdlp_base_args(folders, settings, "");
    return std::search(args.begin(), args.end(), runtime.begin(), runtime.end()) != args.end();
  };
  install_engine(kNewHelp);
  EXPECT_FALSE(has_runtime()) << "no deno in the tools folder";
  EXPECT_EQ(calls(), 0u) << "without deno the engine is not asked";
  write_file(tools / "deno", "");
  EXPECT_TRUE(has_runtime());
  install_engine(kOldHelp);
  EXPECT_FALSE(has_runtime());
}

}  // namespace
}  // namespace kivo::programs
