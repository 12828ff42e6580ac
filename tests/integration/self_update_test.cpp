// The program's own update through the whole program (web shell) against a TLS stand-in of the
// maker's server: the feed offers 1.0.19, whose package (signed with a key made by the test) holds
// a "new version" that writes down how it was started and the resume list it found. The program
// runs from a copy in the test's folder, since the install swaps its folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "support/event_stream.h"
#include "support/file_server.h"
#include "support/minisign_signer.h"
#include "support/program.h"
#include "support/resident.h"
#include "support/stored_package.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "support/zip_builder.h"

namespace kivo {
namespace {

using json::Value;
using namespace kivo::testing;
namespace stdfs = std::filesystem;

constexpr const char* kNewVersion =
    "#!/bin/sh\n"
    "{ echo \"started: $*\"; cat \"$XDG_DATA_HOME/net.kivo.dizadidoru/resume-after-update.json\"; } "
    "> \"$HOME/restarted\"\n";

class SelfUpdateTest : public ::testing::Test {
 protected:
  SelfUpdateTest() {
    stdfs::create_directories(app_dir);
    stdfs::copy_file(KIVO_PROGRAM, program);
    write_zip(package, {zip_file("kivo-video-dizadidoru", kNewVersion, 0755), zip_file("share/readme.txt", "new")});
  }

  // The feed's route, offering `version` with the package's signature (or another one).
  Value feed_route(const std::string& version, const std::string& signature) const {
    Value feed{{"version", version},
               {"notes", "Faster downloads."},
               {"pub_date", "2026-01-02T10:00:00Z"},
               {"platforms",
                {{"linux-x86_64", {{"url", server.url("/update/kivo-1.0.19.zip", "localhost")}, {"signature", signature}}}}}};
    return {{"path", "/update/latest.json"}, {"body", feed.dump()}};
  }

  // The feed offering `version` with the package's signature (or another one), and the package;
  // with a `gate`, in pieces of 100 bytes, the last of them sent once the gate file exists.
  void serve(const std::string& version, const std::string& signature, bool with_length = true,
             const stdfs::path& gate = {}) {
    Value package_route{{"path", "/update/kivo-1.0.19.zip"}, {"file", package.string()}, {"piece", 4096}};
    if (!with_length) package_route["nolength"] = true;
    if (!gate.empty()) {
      package_route["piece"] = 100;
      package_route["hold"] = gate.string();
    }
    server.routes(Value::array({feed_route(version, signature), package_route}));
  }

  // The package's signature as a release of `version` is signed: its trusted comment names it.
  std::string signed_as(const std::string& version, bool legacy = false) const {
    return signer.sign(read_file(package), legacy,
                       "timestamp:1767348000\tfile:kivo-" + version + ".zip\tversion:" + version);
  }

  // The automatic update looks at the feed 5 s after the start, whenever a busy machine gets the
  // test there. A test that offers the update to a command first serves a feed that offers
  // nothing and lets that look pass, so that the loop takes no part in what the test then offers.
  void serve_nothing_new() { server.routes(Value::array({feed_route("1.0.18", signed_as("1.0.18"))})); }
  void wait_for_the_first_automatic_check() {
    ASSERT_TRUE(eventually([&] { return !server.log().empty(); })) << "the automatic update never looked";
  }

  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"KIVO_MAKER_SERVER", server.url("", "localhost")},
            {"KIVO_MAKER_CA", server.ca_file()},
            {"KIVO_UPDATE_PUBKEY", signer.public_key()}};
  }

  TempDir home;
  stdfs::path app_dir = home / "app";
  stdfs::path program = app_dir / "kivo-video-dizadidoru";
  stdfs::path package = home / "kivo-1.0.19.zip";
  stdfs::path marker = home / "restarted";
  FileServer server{FileServer::Scheme::https};
  MinisignSigner signer;
};

TEST_F(SelfUpdateTest, InstallNowDownloadsWithProgressSwapsTheFolderAndRestartsIntoTheNewVersion) {
  serve_nothing_new();
  Program running(home.path(), {"--port", "0"}, environment(), program);
  wait_for_the_first_automatic_check();
  const stdfs::path gate = home / "gate";
  serve("1.0.19", signed_as("1.0.19"), /*with_length=*/false, gate);
  EventStream events(running.base(), running.token());

  auto offered = running.invoke("check_app_update");
  ASSERT_EQ(offered["ok"], true) << offered.dump();
  EXPECT_EQ(offered["value"], (Value{{"notes", "Faster downloads."}, {"version", "1.0.19"}}));

  // The package's last piece waits until the page has been told of the pieces before it: what the
  // program tells after that may be cut off by its own restart.
  std::thread install([&] { running.invoke_raw("install_app_update"); });  // answers only on failure
  const bool told = events.wait_for_events(
      [](const auto& seen) {
        return std::ranges::any_of(seen, [](const auto& e) { return e.name == "update-progress"; });
      },
      kStateDeadline);
  write_file(gate, "");
  install.join();
  ASSERT_TRUE(told) << "no update-progress while the package came";
  ASSERT_TRUE(eventually([&] { return stdfs::exists(marker) && read_file(marker).ends_with("]"); }));
  EXPECT_EQ(read_file(marker), "started: --web-shell --port 0\n[]");
  EXPECT_EQ(read_file(app_dir / "share/readme.txt"), "new");

  std::uint64_t last = 0;
  int pieces = 0;
  for (const auto& e : events.events()) {
    if (e.name != "update-progress") continue;
    EXPECT_TRUE(e.data["total"].is_null()) << e.data.dump();  // sent without a length
    EXPECT_GT(e.data["received"].get<std::uint64_t>(), last);
    last = e.data["received"].get<std::uint64_t>();
    ++pieces;
  }
  EXPECT_GT(pieces, 0);
  EXPECT_LE(last, stdfs::file_size(package));
}

// The install pauses what is at work and what waits; the new version resumes exactly those, not
// the job the user had paused. Here the "new version" writes down its start and then becomes the
// real program again, with the fake engine downloading one song at a time.
TEST_F(SelfUpdateTest, TheNewVersionResumesExactlyTheRunningAndQueuedJobs) {
  const auto data = home / ".local/share/net.kivo.dizadidoru";
  stdfs::create_directories(data / "bin");
  stdfs::create_symlink(stdfs::path(KIVO_TEST_DIR) / "fakes" / "fake_engine.py", data / "bin" / "yt-dlp");
  write_file(home / "scenario.json", R"([{"out": "[qtltitle] Song"}, {"out": "[qtlfmt] 251|1000"},
                                         {"out": "[qtl] downloading|400|1000|NA|2000|3"}, {"sleep": 300}])");
  write_file(data / "settings.json", R"({"maxConcurrent":1,"autostartInitialized":true})");
  stdfs::copy_file(KIVO_PROGRAM, home / "real-program");
  write_zip(package, {zip_file("kivo-video-dizadidoru",
                               std::string(kNewVersion) + "exec \"$HOME/real-program\" \"$@\"\n", 0755)});
  serve_nothing_new();
  auto env = environment();
  env["KIVO_FAKE_SCENARIO"] = (home / "scenario.json").string();
  Program running(home.path(), {"--port", "0"}, env, program);
  wait_for_the_first_automatic_check();
  serve("1.0.19", signed_as("1.0.19"));

  auto status = [&](const std::string& id) {
    const auto state = running.invoke("get_state");
    for (const auto& job : state["value"]["jobs"])
      if (job["id"] == id) return job["status"].get<std::string>();
    return std::string("(none)");
  };
  std::string items;
  for (int i = 0; i < 3; ++i)
    items += std::string(i ? "," : "") + R"({"url":"http://127.0.0.1:9/song)" + std::to_string(i) +
             R"(","kind":"audio","quality":"best","format":"mp3"})";
  auto added = running.invoke("add_downloads", R"({"items":[)" + items + "]}")["value"];
  ASSERT_EQ(added.size(), 3u) << added.dump();
  const std::string at_work = added[0].get<std::string>(), waiting = added[1].get<std::string>(),
                    held = added[2].get<std::string>();
  ASSERT_TRUE(eventually([&] { return status(at_work) == "running"; }));
  running.invoke("pause", R"({"id":")" + held + R"("})");
  ASSERT_EQ(status(waiting), "queued");
  ASSERT_EQ(status(held), "paused");

  running.invoke_raw("install_app_update");
  running.follow_restart();
  const auto started = read_file(marker);
  const auto list = Value::parse(started.substr(started.find('\n') + 1));
  std::set<std::string> resumed;
  for (const auto& id : list) resumed.insert(id.get<std::string>());
  EXPECT_EQ(resumed, (std::set<std::string>{at_work, waiting})) << started;

  ASSERT_TRUE(eventually([&] { return status(at_work) == "running"; }));
  EXPECT_EQ(status(waiting), "queued");
  EXPECT_EQ(status(held), "paused");
  EXPECT_FALSE(stdfs::exists(data / "resume-after-update.json"));
}

TEST_F(SelfUpdateTest, ABadSignatureAnOldPackageOrNoNewerVersionChangesNothing) {
  serve("1.0.19", signer.sign("some other bytes"));
  Program running(home.path(), {}, environment(), program);
  const auto before = read_file(program);

  auto refused = running.invoke("install_app_update");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("signature does not match"), std::string::npos) << refused;
  EXPECT_EQ(read_file(program), before);
  EXPECT_FALSE(stdfs::exists(home / ".local/share/net.kivo.dizadidoru/resume-after-update.json"));
  EXPECT_EQ(running.invoke("get_state")["ok"], true);  // still the running program

  serve("1.0.18", signed_as("1.0.18"));
  EXPECT_EQ(running.invoke("check_app_update")["value"], nullptr);
  EXPECT_EQ(running.invoke("install_app_update")["error"], "You already have the latest version.");
  EXPECT_FALSE(stdfs::exists(marker));

  // An older release, genuinely signed, offered again as a newer version.
  serve("9.9.9", signed_as("1.0.17"));
  refused = running.invoke("install_app_update");
  EXPECT_EQ(refused["error"], "The update package's signature does not name version 9.9.9.") << refused;
  EXPECT_EQ(read_file(program), before);
  EXPECT_FALSE(stdfs::exists(marker));
  EXPECT_FALSE(stdfs::exists(home / ".local/share/net.kivo.dizadidoru/resume-after-update.json"));
  EXPECT_EQ(running.invoke("get_state")["ok"], true);
}

// A server that streams a package without a length, on and on: the program stores it in a file of
// the data folder as it arrives, so its memory stays far below the size cap, and refuses it at the
// cap with nothing left behind. The stream comes from a generator, fast; the program's own peak
// (VmHWM) is read before and after.
TEST_F(SelfUpdateTest, AnEndlessPackageWithoutALengthIsRefusedAtTheCapInLittleMemory) {
  constexpr std::uint64_t kStreamed = 1'200'000'000;
  const auto data = home / ".local/share/net.kivo.dizadidoru";
  serve_nothing_new();
  Program running(home.path(), {}, environment(), program);
  wait_for_the_first_automatic_check();
  server.routes(Value::array({feed_route("1.0.19", signed_as("1.0.19")),
                              {{"path", "/update/kivo-1.0.19.zip"},
                               {"endless", kStreamed},
                               {"chunked", true},
                               {"piece", 1 << 20},
                               {"lasting", 240}}}));
  const auto pid = running.child().pid();
  const long before = peak_resident_kib(pid);

  const auto started = std::chrono::steady_clock::now();
  auto refused = running.invoke("install_app_update", "{}", std::chrono::seconds(240));
  const auto took = std::chrono::steady_clock::now() - started;
  const long grown = peak_resident_kib(pid) - before;
  std::printf("[ figures  ] peak resident %ld KiB before, grown by %ld KiB over the download; %lld ms\n", before,
              grown, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  EXPECT_EQ(refused["error"], "The update package is larger than 1073741824 bytes: " +
                                  server.url("/update/kivo-1.0.19.zip", "localhost"))
      << refused.dump();
  EXPECT_LT(grown, 300 * 1024) << "the package was held in memory";
  for (const auto& held : open_files_in(data, std::to_string(pid)))
    EXPECT_FALSE(held.ends_with(" (deleted)")) << held << ": the refused package is still held";
  for (const auto& entry : stdfs::directory_iterator(data))
    EXPECT_FALSE(entry.path().filename().string().starts_with("update")) << entry.path();
  EXPECT_EQ(running.invoke("get_state")["ok"], true);
  EXPECT_FALSE(stdfs::exists(marker));
}

TEST_F(SelfUpdateTest, TheAutomaticUpdateAnnouncesItselfSoonAfterAMinimizedStartAndInstalls) {
  serve("1.0.19", signed_as("1.0.19", /*legacy=*/true));
  Program running(home.path(), {"--minimized"}, environment(), program);
  EventStream events(running.base(), running.token());
  ASSERT_TRUE(eventually([&] { return stdfs::exists(marker) && read_file(marker).ends_with("]"); }));
  EXPECT_EQ(read_file(marker), "started: --web-shell --minimized\n[]");
  std::vector<std::string> phases;
  for (const auto& e : events.events())
    if (e.name == "auto-update") phases.push_back(e.data.dump());
  EXPECT_EQ(phases, (std::vector<std::string>{R"({"phase":"download","version":"1.0.19"})",
                                              R"({"phase":"install","version":"1.0.19"})"}));
}

TEST_F(SelfUpdateTest, VersionInfoReadsTheFeedAndTheManifestAndAnswersOfflineWithoutThem) {
  Value manifest{{"tools", Value::array({{{"id", "yt-dlp"}, {"name", "yt-dlp"}, {"version", "2026.02.01"}},
                                         {{"id", "ffmpeg"}, {"version", "7.1"}},
                                         {{"id", 5}, {"name", "odd"}}})}};
  server.routes(Value::array({{{"path", "/update/latest.json"}, {"body", R"([1,2])"}},
                              {{"path", "/tools/manifest.json"}, {"body", manifest.dump()}}}));
  write_file(home / ".local/share/net.kivo.dizadidoru/bin/tools.json", R"({"ffmpeg":"7.0","yt-dlp":"2025.12.01"})");
  Program running(home.path(), {}, environment(), program);

  auto info = running.invoke("version_info")["value"];
  EXPECT_EQ(info["online"], true);
  EXPECT_EQ(info["app"], (Value{{"date", nullptr}, {"installed", "1.0.18"}, {"latest", nullptr}, {"notes", nullptr}}));
  EXPECT_EQ(info["tools"], Value::parse(R"([{"id":"yt-dlp","installed":"2025.12.01","latest":"2026.02.01","name":"yt-dlp"},
                                           {"id":"ffmpeg","installed":"7.0","latest":"7.1","name":"ffmpeg"},
                                           {"id":"","installed":null,"latest":null,"name":"odd"}])"));
  EXPECT_GT(info["checkedAt"].get<std::int64_t>(), 1700000000000);

  server.routes(Value::array());  // everything answers 404
  info = running.invoke("version_info")["value"];
  EXPECT_EQ(info["online"], false);
  EXPECT_EQ(info["host"], "localhost") << "the page names the server the program asked";
  EXPECT_EQ(info["app"]["installed"], "1.0.18");
  EXPECT_EQ(info["tools"], Value::array());
}

}  // namespace
}  // namespace kivo
