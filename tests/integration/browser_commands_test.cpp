// The extension dialog's commands through the whole program (web shell): browsers found under a
// system root of the test's own, store pages from a loopback information file, the two ways of
// adding the extension with a stand-in browser, and the extension folder of the build tree.
#include <gtest/gtest.h>

#include <fstream>

#include "support/env.h"
#include "support/file_server.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo {
namespace {

using json::Value;
using testing::Program;
using testing::TempDir;
namespace fs = std::filesystem;

class BrowserCommandsTest : public ::testing::Test {
 protected:
  BrowserCommandsTest() {
    env.set("KIVO_SYSTEM_ROOT", (home / "root").string());
    env.set("KIVO_STORE_INFO_URL", server.url("/downloads/info.json"));
    const auto edge = home / "root/opt/microsoft/msedge/microsoft-edge";
    fs::create_directories(edge.parent_path());
    fs::copy_file(fs::path(KIVO_TEST_DIR) / "fakes/fake_browser.sh", edge);
    fs::permissions(edge, fs::perms::owner_all);
    edge_log = edge.string() + ".log";
  }
  // The stand-in browser's argument lines, once it wrote `count` of them.
  std::vector<std::string> starts(std::size_t count) {
    std::vector<std::string> calls;
    testing::eventually(
        [&] {
          calls.clear();
          std::ifstream in(edge_log);
          for (std::string line; std::getline(in, line);) calls.push_back(line);
          return calls.size() >= count;
        });
    return calls;
  }
  Value shell_log(Program& program) {
    return Value::parse(
        testing::http_request("GET", program.base() + "/shell/log", {}, {"X-Kivo-Token: " + program.token()}).body);
  }

  testing::ScopedEnv env;
  TempDir home;
  testing::FileServer server;
  std::string edge_log;
};

TEST_F(BrowserCommandsTest, ListAddCopyAndOpen) {
  server.routes(Value::array({{{"path", "/downloads/info.json"},
                               {"body", R"({"stores":{"chrome":"https://store.example/c","edge":"https://store.example/e"}})"}}}));
  Program program(home.path());
  // The browser gets this account's copy of the program's extension folder, with the key the
  // bridge proves itself with.
  const fs::path data = home / ".local/share/net.kivo.dizadidoru";
  const std::string folder = data / "extension";

  auto list = program.invoke("browser_list");
  ASSERT_EQ(list["ok"], true) << list.dump();
  EXPECT_EQ(list["value"].dump(),
            R"({"browsers":[{"extUrl":"edge://extensions/","id":"edge","lastSeen":0,"name":"Microsoft Edge","path":")" +
                (home / "root/opt/microsoft/msedge/microsoft-edge").string() +
                R"(","storeUrl":"https://store.example/e"}],"extensionDir":")" + folder + "\"}");

  EXPECT_EQ(program.invoke("add_to_browser", R"({"id":"edge","mode":"auto"})")["value"], (Value{{"mode", "store"}}));
  // Each browser start is a process of its own: the first writes its line before the second starts.
  ASSERT_EQ(starts(1).size(), 1u);
  auto dev = program.invoke("add_to_browser", R"({"id":"edge","mode":"dev"})");
  EXPECT_EQ(dev["value"], (Value{{"dir", folder}, {"mode", "dev"}, {"page", "edge://extensions"}}));
  auto calls = starts(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "https://store.example/e");
  EXPECT_EQ(calls[1], "--new-window");
  EXPECT_EQ(program.invoke("add_to_browser", R"({"id":"chrome","mode":"auto"})")["error"],
            "That browser was not found on this PC.");
  EXPECT_EQ(program.invoke("add_to_browser", R"({"id":"edge"})")["ok"], false);

  EXPECT_EQ(program.invoke("copy_extension_path")["value"], folder);
  EXPECT_EQ(testing::read_file(fs::path(folder) / "background.js"),
            testing::read_file(fs::path(KIVO_PROGRAM).parent_path() / "extension/background.js"));
  EXPECT_EQ(testing::read_file(fs::path(folder) / "pairing.key"), testing::read_file(data / "extension.key"));
  EXPECT_EQ(testing::read_file(data / "extension.key").size(), 64u);
  EXPECT_EQ(program.invoke("open_extension_folder")["value"], nullptr);
  std::vector<Value> shell_calls;
  for (const auto& entry : shell_log(program))
    if (entry["call"] == "write_clipboard" || entry["call"] == "open_path") shell_calls.push_back(entry);
  ASSERT_EQ(shell_calls.size(), 3u);
  EXPECT_EQ(shell_calls[0]["args"], Value::array({"edge://extensions"}));
  EXPECT_EQ(shell_calls[1]["args"], Value::array({folder}));
  EXPECT_EQ(shell_calls[2]["call"], "open_path");
  EXPECT_EQ(shell_calls[2]["args"], Value::array({folder}));
}

}  // namespace
}  // namespace kivo
