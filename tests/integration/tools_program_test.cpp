// The tools setup through the whole program (web shell): the setup_tools command against the TLS
// stand-in of the maker's server, with its "tools" events, and a first run on a machine that has
// the distribution's programs but no server.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "support/event_stream.h"
#include "support/file_server.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace kivo {
namespace {

using json::Value;
using namespace kivo::testing;

class ToolsProgramTest : public ::testing::Test {
 protected:
  TempDir home;
  std::filesystem::path bin = home / ".local/share/net.kivo.dizadidoru/bin";

  void program_file(const std::string& name, const std::string& script) {
    write_file(bin / name, "#!/bin/sh\n" + script + "\n");
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
  }
};

TEST_F(ToolsProgramTest, SetupToolsInstallsFromTheMakersServerAndReportsEachStep) {
  FileServer server(FileServer::Scheme::https);
  Value tools = Value::array();
  Value routes = Value::array();
  for (const char* id : {"ffmpeg", "deno", "yt-dlp"}) {
    const auto package = home / "packages" / (std::string(id) + ".zip");
    const std::string script = std::string("#!/bin/sh\necho ") + id + "\n";
    if (std::string(id) == "ffmpeg")
      write_zip(package, {zip_file("bin/ffmpeg", script, 0755), zip_file("bin/ffprobe", script, 0755)});
    else
      write_zip(package, {zip_file(id, script, 0755)});
    const std::string path = std::string("/pkg/") + id + ".zip";
    routes.push_back({{"path", path}, {"file", package.string()}});
    Value entry{{"id", id}, {"version", "1.0"}, {"url", server.url(path, "localhost")},
                {"sha256", sha256_of_file(package)}, {"size", std::filesystem::file_size(package)},
                {"files", std::string(id) == "ffmpeg" ? Value{"ffmpeg", "ffprobe"} : Value{id}}};
    if (std::string(id) == "yt-dlp") entry["kind"] = "dir";
    tools.push_back(entry);
  }
  routes.push_back({{"path", "/tools/manifest2.json"}, {"body", Value{{"tools", tools}}.dump()}});
  server.routes(routes);

  Program program(home.path(), {},
                  {{"KIVO_MAKER_SERVER", server.url("", "localhost")},
                   {"KIVO_MAKER_CA", server.ca_file()},
                   {"PATH", (home / "no-programs").string()}});
  EventStream events(program.base(), program.token());
  EXPECT_EQ(program.invoke("get_state")["value"]["ready"], false);

  auto answer = program.invoke("setup_tools");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"], (Value{"ffmpeg", "deno", "yt-dlp"}));
  auto state = program.invoke("get_state")["value"];
  EXPECT_EQ(state["ready"], true);
  EXPECT_EQ(state["tools"], (Value{{"deno", "1.0"}, {"ffmpeg", "1.0"}, {"yt-dlp", "1.0"}, {"yt-dlp.dir", "yt-dlp-1.0"}}));

  ASSERT_TRUE(events.wait_for_events(
      [](const auto& seen) {
        return std::count_if(seen.begin(), seen.end(), [](const StreamedEvent& e) {
                 return e.name == "tools" && e.data["phase"] == "done";
               }) == 3;
      },
      testing::kStateDeadline));
  // A download tells what it has received as often as its body takes the time to come: once here,
  // or more when a busy machine is slow to connect. Its records stand as one step.
  std::vector<std::string> steps;
  for (const auto& e : events.events()) {
    if (e.name != "tools") continue;
    const std::string step = e.data["id"].get<std::string>() + ":" + e.data["phase"].get<std::string>();
    if (step.ends_with(":download") && !steps.empty() && steps.back() == step) continue;
    steps.push_back(step);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"ffmpeg:download", "ffmpeg:verify", "ffmpeg:install", "ffmpeg:done",
                                             "deno:download", "deno:verify", "deno:install", "deno:done",
                                             "yt-dlp:download", "yt-dlp:verify", "yt-dlp:install", "yt-dlp:done"}));
  // The first "tools" event (the automatic update loop may have spoken too).
  const auto all = events.events();
  const auto first = *std::find_if(all.begin(), all.end(), [](const StreamedEvent& e) { return e.name == "tools"; });
  EXPECT_EQ(first.data.dump(), Value::parse(R"({"id":"ffmpeg","name":"ffmpeg","version":"1.0","phase":"download",)"
                                            R"("received":0,"total":)" + std::to_string(tools[0]["size"].get<int>()) +
                                            R"(,"index":0,"count":3})").dump());

  auto again = program.invoke("setup_tools");
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["value"], Value::array());
}

TEST_F(ToolsProgramTest, AFirstRunWithTheDistributionsProgramsAndNoServerBecomesReady) {
  // The machine's own PATH: scripts/setup installs Debian's ffmpeg, aria2 and yt-dlp and npm's deno.
  Program program(home.path());
  EXPECT_EQ(program.invoke("get_state")["value"]["ready"], false);
  auto answer = program.invoke("setup_tools");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"], (Value{"yt-dlp", "ffmpeg", "ffprobe", "aria2c", "deno"}));
  auto state = program.invoke("get_state")["value"];
  EXPECT_EQ(state["ready"], true);
  for (const char* id : {"yt-dlp", "ffmpeg", "ffprobe", "aria2c", "deno"}) {
    EXPECT_TRUE(std::filesystem::is_symlink(bin / id)) << id;
    EXPECT_FALSE(state["tools"][id].get<std::string>().empty()) << id;
  }
}

// The engine's version and its own update through the program, with ready tools and the maker's
// server out of reach: the setup run finds everything in place, then the engine updates itself.
TEST_F(ToolsProgramTest, UpdateEngineRunsTheSetupThenTheEnginesOwnUpdate) {
  for (const char* name : {"ffmpeg", "ffprobe", "deno"}) program_file(name, "exit 1");
  write_file(bin / "version", "2026.01.01\n");
  // Shell built-ins only: the program's PATH holds nothing.
  program_file("yt-dlp", "cd \"${0%/*}\" || exit 9\n"
                         "if [ \"$*\" = --version ]; then read v < version; echo \"$v\"; exit 0; fi\n"
                         "[ \"$*\" = '--ignore-config -U' ] || exit 9\n"
                         "echo 'Updating to 2026.01.02'; echo 2026.01.02 > version\n"
                         "echo 'Updated yt-dlp to 2026.01.02'");
  write_file(bin / "tools.json", R"({"deno":"2.0","ffmpeg":"7.1","ffprobe":"7.1","yt-dlp":"2026.01.01"})");
  Program program(home.path(), {}, {{"PATH", (home / "no-programs").string()}});

  auto info = program.invoke("engine_info");
  ASSERT_EQ(info["ok"], true) << info.dump();
  EXPECT_EQ(info["value"], Value::parse(R"({"tools":{"deno":"2.0","ffmpeg":"7.1","ffprobe":"7.1",)"
                                        R"("yt-dlp":"2026.01.01"},"ytdlp":"2026.01.01"})"));

  auto answer = program.invoke("update_engine");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"], "Updated yt-dlp to 2026.01.02");
  EXPECT_EQ(program.invoke("get_state")["value"]["tools"]["yt-dlp"], "2026.01.02");
  EXPECT_EQ(program.invoke("engine_info")["value"]["ytdlp"], "2026.01.02");

  // An engine that prints nothing useful: the answer says it is current.
  program_file("yt-dlp", "echo 2026.01.02");
  answer = program.invoke("update_engine");
  EXPECT_EQ(answer["value"], "Engine is up to date.") << answer.dump();
}

TEST_F(ToolsProgramTest, UpdateEngineWithoutAnEngineOrAServerReportsTheSetupsError) {
  Program program(home.path(), {}, {{"PATH", (home / "no-programs").string()}});
  EXPECT_EQ(program.invoke("engine_info")["value"], Value::parse(R"({"tools":{},"ytdlp":null})"));
  auto setup = program.invoke("setup_tools");
  ASSERT_EQ(setup["ok"], false);
  auto answer = program.invoke("update_engine");
  ASSERT_EQ(answer["ok"], false);
  // Both runs fail to connect; curl names how long each attempt took, which differs between them.
  auto without_time = [](const Value& error) {
    static const std::regex elapsed(" after [0-9]+ ms");
    return std::regex_replace(error.get<std::string>(), elapsed, " after N ms");
  };
  EXPECT_EQ(without_time(answer["error"]), without_time(setup["error"]));
}

}  // namespace
}  // namespace kivo
