// Borrowing the programs the system carries: finding them on PATH, reading their versions and
// linking them into the tools folder.
#include "tools/system_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace kivo::tools {
namespace {

using namespace kivo::testing;
namespace stdfs = std::filesystem;

// Writes a shell script that prints version_line only when its first argument is --version or
// -version, then exits with exit_code. The 0755 mode makes it executable, which the lookup
// requires of a program.
void put_program(const stdfs::path& path, const std::string& version_line, int exit_code = 0) {
  write_file(path, "#!/bin/sh\ncase \"$1\" in --version|-version) printf '%s\\n' '" + version_line + "';; esac\nexit " +
                       std::to_string(exit_code) + "\n");
  ::chmod(path.c_str(), 0755);
}

// Each case pairs a program's whole output with the version that must be read from it. The cases
// cover a bare first line kept whole, the token after "version", the token after a program name,
// leading blank lines and indentation skipped, and empty output giving an empty version.
TEST(SystemToolsTest, VersionsFromWhatProgramsPrint) {
  struct Case {
    std::string_view output;
    std::string_view version;
  } cases[] = {
      {"2025.04.30\n", "2025.04.30"},
      {"ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg developers\n  built with gcc\n",
       "5.1.9-0+deb12u1"},
      {"aria2 version 1.36.0\nCopyright\n", "1.36.0"},
      {"deno 2.9.6 (stable, release, x86_64-unknown-linux-gnu)\nv8 15.0\n", "2.9.6"},
      {"\n\n  tool nightly\n", "tool nightly"},
      {"", ""},
  };
  // The raw output is streamed on failure so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(version_from_output(c.output), c.version) << c.output;
}

TEST(SystemToolsTest, FindsOnlyExecutableFilesOnAbsoluteEntriesOutsideTheToolsFolder) {
  TempDir home;
  put_program(home / "plain" / "ffmpeg", "ffmpeg version 1");
  write_file(home / "noexec" / "ffmpeg", "x");
  stdfs::create_directories(home / "folder" / "ffmpeg");
  put_program(home / "bin" / "ffmpeg", "ffmpeg version 9");
  const auto tools = home / "bin";
  // The search must pass, in order: a relative entry, a folder whose ffmpeg is a plain
  // non-executable file, an empty entry from "::", a folder whose ffmpeg is a directory, and the
  // tools folder. Only then does it reach the executable in plain.
  const std::string path = "relative:" + (home / "noexec").string() + "::" + (home / "folder").string() + ":" +
                           tools.string() + ":" + (home / "plain").string();
  EXPECT_EQ(find_system_program("ffmpeg", path, tools), home / "plain" / "ffmpeg");
  // The tools folder is passed over even when it is the only entry, although bin/ffmpeg there is a
  // working program.
  EXPECT_EQ(find_system_program("ffmpeg", tools.string(), tools), std::nullopt) << "the tools folder itself";
  EXPECT_EQ(find_system_program("deno", path, tools), std::nullopt);
}

TEST(SystemToolsTest, LinksMissingToolsAndRecordsTheirVersions) {
  TempDir home;
  const auto sys = home / "usr-bin";
  put_program(sys / "yt-dlp", "2025.04.30");
  put_program(sys / "ffmpeg", "ffmpeg version 5.1.9");
  put_program(sys / "ffprobe", "ffprobe version 5.1.9");
  put_program(sys / "aria2c", "aria2 version 1.36.0");
  // Prints only an empty line and exits with 1, so no version can be read and deno is neither
  // linked nor recorded.
  put_program(sys / "deno", "", 1);  // answers nothing usable: left alone
  auto state = new_tools_state(home / "bin", "kivo-test/1", MakerServer{"https://127.0.0.1:1", {}});
  stdfs::create_directories(state->tools_dir);
  // An existing regular file counts as installed and is neither replaced nor recorded.
  write_file(state->tools_dir / "ffprobe", "already installed");
  // The link target does not exist, so aria2c is treated as missing and the link is replaced by
  // one to the system copy.
  stdfs::create_symlink(home / "gone" / "aria2c", state->tools_dir / "aria2c");  // dangling: counts as missing

  auto adopted = adopt_system_tools(*state, sys.string());
  // The result lists only the tools actually linked: ffprobe was present and deno gave no version.
  EXPECT_EQ(adopted, (std::vector<std::string>{"yt-dlp", "ffmpeg", "aria2c"}));
  EXPECT_EQ(stdfs::read_symlink(state->tools_dir / "aria2c"), sys / "aria2c");
  EXPECT_EQ(stdfs::read_symlink(state->tools_dir / "yt-dlp"), sys / "yt-dlp");
  EXPECT_EQ(stdfs::read_symlink(state->tools_dir / "ffmpeg"), sys / "ffmpeg");
  EXPECT_EQ(read_file(state->tools_dir / "ffprobe"), "already installed");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(state->tools_dir / "deno")));
  // Only adopted tools are recorded, each with the version read from its output, e.g. "ffmpeg
  // version 5.1.9" gives 5.1.9.
  EXPECT_EQ(load_tool_versions(state->tools_dir),
            (ToolVersions{{"aria2c", "1.36.0"}, {"ffmpeg", "5.1.9"}, {"yt-dlp", "2025.04.30"}}));

  // A second pass finds the three links in place, ffprobe present and deno still unusable.
  EXPECT_TRUE(adopt_system_tools(*state, sys.string()).empty()) << "nothing is missing any more";
}

}  // namespace
}  // namespace kivo::tools
