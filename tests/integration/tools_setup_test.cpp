// The setup run against a TLS stand-in of the maker's server: manifests, streamed packages built
// by the tests, installation, tools.json, progress records and every failure the user can meet;
// and the upkeep that repeats it.
#include "tools/setup_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "platform/os/process.h"
#include "support/file_server.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "support/zip_builder.h"
#include "tools/maintenance.h"

namespace kivo::tools {
namespace {

using namespace kivo::testing;
namespace stdfs = std::filesystem;

// Bytes that do not compress, so a package is as large as its contents.
std::string noise(std::size_t size, unsigned seed) {
  // Seeding the generator makes the bytes a pure function of (size, seed), so a test can call
  // noise(1000, 2) again later and compare it with what was installed.
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  // Each byte is the generator's output cut down to a char, which gives bytes spread evenly enough
  // that zip compression gains almost nothing.
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Everything in the tools folder but the download folder, with each file's bytes.
std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing folder gives an empty map; recursive_directory_iterator would throw on a path that
  // does not exist.
  if (!stdfs::exists(dir, ec)) return out;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
    const auto rel = stdfs::relative(it->path(), dir).string();
    // Relative paths under the download folder begin with ".dl", so the folder and all it holds
    // are skipped; part files there come and go between runs and would make snapshots differ for
    // no installed change.
    if (rel.starts_with(".dl")) continue;
    // Folders are recorded as "<dir>", so a new empty folder still makes two snapshots differ.
    out[rel] = it->is_regular_file() ? read_file(it->path()) : "<dir>";
  }
  return out;
}

// Each test gets a fresh home, an HTTPS FileServer and a tools state rooted at home/bin; package()
// and serve_manifest() add entries to the routes table, and only server.routes() hands the whole
// table to the server.
class SetupWorld : public ::testing::Test {
 protected:
  TempDir home;
  FileServer server{FileServer::Scheme::https};
  // Built in SetUp because it needs the server's URL and CA file; kept as a shared_ptr because
  // tools_maintenance_task takes the state that way.
  std::shared_ptr<ToolsState> state;
  // Guards records: the progress callback is called from runs on other threads in the concurrent
  // and upkeep tests.
  std::mutex records_mutex;
  std::vector<ToolProgress> records;
  json::Value routes = json::Value::array();

  void SetUp() override {
    // This user agent is what FirstRunInstallsBothFormsAndASecondRunNothing expects in every
    // request's headers; the CA file lets the client accept the test server's certificate for
    // "localhost".
    state = new_tools_state(home / "bin", "KIVO-Video-Dizadidoru/1.0.18",
                            MakerServer{server.url("", "localhost"), server.ca_file()});
  }

  // Builds a package, serves it at /pkg/<id>-<version>.zip unless the extra route fields name a
  // path, and gives its entry.
  json::Value package(const std::string& id, const std::string& version, const std::vector<ZipEntry>& entries,
                      const std::vector<std::string>& files, json::Value route = json::Value::object()) {
    // Packages are built under home/packages, outside the tools folder, so snapshots of the tools
    // folder never see them.
    const auto path = home / "packages" / (id + "-" + version + ".zip");
    write_zip(path, entries);
    // The caller's route fields (status, cut, chunked, piece and the like) are kept, so one call
    // both builds the package and chooses how the server misbehaves while sending it.
    if (!route.contains("path")) route["path"] = "/pkg/" + id + "-" + version + ".zip";
    route["file"] = path.string();
    // Queued only: the server sees the route once serve_manifest or server.routes sends the table.
    routes.push_back(route);
    // The checksum and size come from the zip just written, so a test that wants a mismatch has to
    // overwrite "sha256" afterwards.
    return {{"id", id},
            {"version", version},
            {"url", server.url(route["path"].get<std::string>(), "localhost")},
            {"sha256", sha256_of_file(path)},
            {"size", stdfs::file_size(path)},
            {"files", files}};
  }

  // Serves the manifest of `tools` at "/tools/manifest.json", with "/tools/manifest2.json" missing.
  void serve_manifest(const std::vector<json::Value>& tools) {
    // Entries are copied in the order given, which is the order the run installs them and the
    // order of each record's index.
    json::Value list = json::Value::array();
    for (const auto& t : tools) list.push_back(t);
    json::Value manifest = json::Value::object();
    manifest["tools"] = list;
    // The 404 on manifest2.json makes the run fall back to manifest.json; a test that serves a
    // second manifest first removes these /tools/ routes from the table.
    routes.push_back({{"path", "/tools/manifest2.json"}, {"status", 404}});
    routes.push_back({{"path", "/tools/manifest.json"}, {"body", manifest.dump()}});
    server.routes(routes);
  }

  // An empty search path borrows no system programs;
  // SystemProgramsAreBorrowedAndSufficeWhenTheServerIsAway passes its own folder.
  std::expected<std::vector<std::string>, std::string> run(std::string search_path = "") {
    return tools_setup(
        *state,
        [&](const ToolProgress& p) {
          // Locked because two runs may report at the same time in
          // RunsStartedTogetherTakeTurnsAndTheLaterFindsNothingToDo.
          std::lock_guard lock(records_mutex);
          records.push_back(p);
        },
        search_path);
  }

  std::vector<ToolProgress> records_of(const std::string& id) {
    std::vector<ToolProgress> out;
    for (const auto& r : records)
      if (r.id == id) out.push_back(r);
    return out;
  }
  // The phases of a package's last three records (at least three): after its downloads, these are
  // "verify", "install" and "done".
  static std::vector<std::string> last_three_phases(const std::vector<ToolProgress>& r) {
    // Needs at least three records or the indexes wrap below zero; every caller asserts the size
    // first.
    return {r[r.size() - 3].phase, r[r.size() - 2].phase, r.back().phase};
  }

  // The state's tools_dir, which SetUp set to home/bin.
  const stdfs::path& bin() const { return state->tools_dir; }
};

// An ffmpeg package whose files lie in a sub-folder under other spellings and arrive slowly, a
// deno package and a folder-form engine.
TEST_F(SetupWorld, FirstRunInstallsBothFormsAndASecondRunNothing) {
  // The files lie in ffmpeg-7.1/bin and one is spelled FFMPEG while the manifest lists "ffmpeg",
  // so the install has to search the sub-folder and ignore case; the chunked, paced route in
  // 30000-byte pieces makes the 300000-byte body arrive in about ten parts, giving records
  // mid-download.
  auto ffmpeg = package("ffmpeg", "7.1",
                        {zip_folder("ffmpeg-7.1/"), zip_file("ffmpeg-7.1/bin/FFMPEG", noise(300000, 1), 0755),
                         zip_file("ffmpeg-7.1/bin/ffprobe", noise(1000, 2), 0755)},
                        {"ffmpeg", "ffprobe"}, {{"chunked", true}, {"piece", 30000}, {"pace", 0.06}});
  // The manifest's "name" is what records carry; deno has none and its records show the id
  // instead.
  ffmpeg["name"] = "FFmpeg";
  auto deno = package("deno", "2.1", {zip_file("deno", noise(5000, 3))}, {"deno"});
  auto engine = package("yt-dlp", "2025.02.01",
                        {zip_file("yt-dlp", "#!/bin/sh\necho 2025.02.01\n", 0755), zip_folder("lib/"),
                         zip_file("lib/base.zip", noise(2000, 4), 0644)},
                        {"yt-dlp", "lib/base.zip"});
  // A "dir" package is installed as a folder named from id and version, yt-dlp-2025.02.01, which
  // tools.json records under "yt-dlp.dir".
  engine["kind"] = "dir";
  engine["dir"] = "yt-dlp";
  serve_manifest({ffmpeg, deno, engine});

  auto ids = run();
  ASSERT_TRUE(ids) << ids.error();
  // The installed ids come back in manifest order.
  EXPECT_EQ(*ids, (std::vector<std::string>{"ffmpeg", "deno", "yt-dlp"}));

  EXPECT_EQ(load_tool_versions(bin()), (ToolVersions{{"deno", "2.1"},
                                                     {"ffmpeg", "7.1"},
                                                     {"yt-dlp", "2025.02.01"},
                                                     {"yt-dlp.dir", "yt-dlp-2025.02.01"}}));
  // ffprobe came from ffmpeg-7.1/bin inside the zip and lands at the top of the tools folder.
  EXPECT_EQ(read_file(bin() / "ffprobe"), noise(1000, 2));
  // engine_exe_path finds the engine through the "yt-dlp.dir" entry read from tools.json.
  EXPECT_EQ(engine_exe_path(bin()), bin() / "yt-dlp-2025.02.01" / "yt-dlp");
  EXPECT_EQ(::access((bin() / "yt-dlp-2025.02.01" / "yt-dlp").c_str(), X_OK), 0);
  // The deno entry carries no mode, yet the installed file can be executed.
  EXPECT_EQ(::access((bin() / "deno").c_str(), X_OK), 0);
  EXPECT_TRUE(tools_ready(*state));
  // The download folder is left in place but empty.
  EXPECT_TRUE(stdfs::is_empty(bin() / ".dl")) << "packages are deleted once installed";

  // The records of the chunked, paced ffmpeg download: it has no announced length, so the
  // manifest's size is the total throughout.
  auto f = records_of("ffmpeg");
  // Five at least: the first at zero bytes, one mid-body, then verify, install and done.
  ASSERT_GE(f.size(), 5u);
  const auto size = ffmpeg["size"].get<std::uint64_t>();
  EXPECT_EQ(f.front().phase, "download");
  EXPECT_EQ(f.front().received, 0u);
  EXPECT_EQ(f.front().name, "FFmpeg");
  EXPECT_EQ(f.front().version, "7.1");
  for (std::size_t i = 0; i < f.size(); ++i) {
    // With no Content-Length on the chunked body, each record's total is the manifest's size.
    EXPECT_EQ(f[i].total, size);
    EXPECT_EQ(f[i].index, 0u);
    EXPECT_EQ(f[i].count, 3u);
    if (i) {
      // Received never goes backwards between records.
      EXPECT_GE(f[i].received, f[i - 1].received);
    }
  }
  EXPECT_GT(f[1].received, 0u) << "progress while the body arrives";
  // Strictly between zero and the size, which shows a record was sent while the body was still
  // arriving.
  EXPECT_LT(f[1].received, size);
  EXPECT_EQ(last_three_phases(f), (std::vector<std::string>{"verify", "install", "done"}));
  // By the end the whole package counts as received.
  EXPECT_EQ(f.back().received, size);

  // deno has a length: its downloads (one, or more when the body comes in parts on a busy
  // machine), then verify, install and done, each with the package's size.
  auto d = records_of("deno");
  ASSERT_GE(d.size(), 4u);
  // Writing i + 3 < size avoids the unsigned underflow of size - 3 and checks every record but the
  // last three.
  for (std::size_t i = 0; i + 3 < d.size(); ++i) EXPECT_EQ(d[i].phase, "download");
  EXPECT_EQ(last_three_phases(d), (std::vector<std::string>{"verify", "install", "done"}));
  EXPECT_EQ(d[0].name, "deno") << "no name: the id";
  for (const auto& record : d) {
    EXPECT_EQ(record.total, deno["size"].get<std::uint64_t>());
    EXPECT_EQ(record.index, 1u);
  }
  // The index follows the entry's position in the manifest: ffmpeg 0, deno 1, yt-dlp 2.
  EXPECT_EQ(records_of("yt-dlp").back().index, 2u);

  auto log = server.log();
  // Manifest and package requests alike carry the state's user agent.
  for (const auto& request : log) EXPECT_EQ(request["headers"]["user-agent"], "KIVO-Video-Dizadidoru/1.0.18");

  records.clear();
  // Resending the table is done before the second run; the check below counts on the log holding
  // only that run's requests.
  server.routes(routes);
  auto again = run();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty());
  // Nothing is downloaded when every version matches, so no progress is reported.
  EXPECT_TRUE(records.empty());
  for (const auto& request : server.log())
    EXPECT_TRUE(request["path"].get<std::string>().starts_with("/tools/")) << "no package fetched again";
}

// manifest2.json is tried first; a 404, a 500 or a body cut short sends the run on to
// manifest.json, and when that also fails its own fault is the one reported.
TEST_F(SetupWorld, ManifestsAreTriedInOrderAndTheirFaultsReported) {
  const auto deno = package("deno", "2.1", {zip_file("deno", "d")}, {"deno"});
  const std::string good = json::Value{{"tools", {deno}}}.dump();
  // The positional form: a list of tool arrays, each holding id, name (null here), version, url,
  // sha256, size and files.
  const std::string array_form = json::Value::array({json::Value::array(
      {json::Value::array({"deno", nullptr, "2.1", deno["url"], deno["sha256"], deno["size"], {"deno"}})})}).dump();
  struct Case {
    json::Value manifest2, manifest;
    std::string outcome;  // "" for success, else the start of the message
  } cases[] = {
      {{{"status", 404}}, {{"body", good}}, ""},
      {{{"body", array_form}}, {{"status", 500}}, ""},
      {{{"status", 500}}, {{"body", "<html>not json</html>"}}, "Bad tools manifest: decoding the answer from "},
      {{{"status", 404}}, {{"body", R"({"tools": [], "tools": []})"}}, "Bad tools manifest: "},
      {{{"status", 404}},
       {{"body", R"({"tools": [{"id": "deno", "version": "2.1", "url": "u", "sha256": "s", "files": []}]})"}},
       "Bad tools manifest: "},
      {{{"body", good}, {"cut", 5}}, {{"status", 404}}, "Could not reach localhost: the server answered HTTP 404 for "},
      {{{"status", 404}}, {{"status", 503}}, "Could not reach localhost: the server answered HTTP 503 for https://localhost:"},
  };
  for (auto& c : cases) {
    // Removing the tools folder makes every case start from nothing, so the successful cases
    // install deno again.
    stdfs::remove_all(bin());
    c.manifest2["path"] = "/tools/manifest2.json";
    c.manifest["path"] = "/tools/manifest.json";
    // A copy of the fixture's routes, which hold only the deno package, with this case's two
    // manifest routes added.
    json::Value table = routes;
    table.push_back(c.manifest2);
    table.push_back(c.manifest);
    server.routes(table);
    auto ids = run();
    if (c.outcome.empty()) {
      ASSERT_TRUE(ids) << ids.error();
      EXPECT_EQ(*ids, std::vector<std::string>{"deno"});
      continue;
    }
    ASSERT_FALSE(ids) << c.manifest.dump();
    EXPECT_TRUE(ids.error().starts_with(c.outcome)) << ids.error();
    EXPECT_TRUE(stdfs::is_directory(bin()));
    // A failed manifest leaves the tools folder created but empty, without even the download
    // folder.
    EXPECT_TRUE(stdfs::is_empty(bin())) << "nothing but the tools folder is written: " << ids.error();
  }
}

TEST_F(SetupWorld, AnUnreachableServerIsNamedByItsHost) {
  auto offline = new_tools_state(home / "bin", "kivo-test/1", MakerServer{"https://127.0.0.1:1", server.ca_file()});
  // An empty search path means no system program can make up for the missing server.
  auto ids = tools_setup(*offline, [](const ToolProgress&) {}, "");
  ASSERT_FALSE(ids);
  EXPECT_TRUE(ids.error().starts_with("Could not reach 127.0.0.1: sending the request to "
                                      "https://127.0.0.1:1/tools/manifest.json failed: "))
      << ids.error();
  // The run creates the tools folder and writes nothing into it.
  EXPECT_TRUE(stdfs::is_empty(bin()));
}

TEST_F(SetupWorld, ABadChecksumStopsTheRunAndKeepsTheToolsBeforeIt) {
  auto first = package("ffmpeg", "7.1", {zip_file("ffmpeg", "f", 0755), zip_file("ffprobe", "p", 0755)},
                       {"ffmpeg", "ffprobe"});
  auto second = package("deno", "2.1", {zip_file("deno", "d")}, {"deno"});
  second["name"] = "Deno";
  // Sixty-four hex digits that do not match the package's checksum, so deno fails at verify.
  second["sha256"] = std::string(64, 'a');
  auto third = package("aria2c", "1.37", {zip_file("aria2c", "a")}, {"aria2c"});
  serve_manifest({first, second, third});
  // A leftover ".old-" file shows when the folder is swept: only after a run that completes.
  write_file(bin() / "ffmpeg.old-1", "left for the cleanup");
  write_file(bin() / "deno", "the installed deno");

  auto ids = run();
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error(), "Deno failed the security check (checksum mismatch). Please try again.");
  // tools.json records ffmpeg, installed before the failure; deno keeps its old file and no
  // version.
  EXPECT_EQ(load_tool_versions(bin()), (ToolVersions{{"ffmpeg", "7.1"}}));
  EXPECT_EQ(read_file(bin() / "ffmpeg"), "f");
  EXPECT_EQ(read_file(bin() / "deno"), "the installed deno");
  EXPECT_FALSE(stdfs::exists(bin() / "aria2c"));
  EXPECT_TRUE(stdfs::is_empty(bin() / ".dl")) << "both package files are gone";
  EXPECT_TRUE(stdfs::exists(bin() / "ffmpeg.old-1")) << "a failed run does not clean up";
  // deno's last record is its verify step, and aria2c, after it, never starts.
  EXPECT_EQ(records_of("deno").back().phase, "verify");
  EXPECT_TRUE(records_of("aria2c").empty());

  // Upper-case digits with a trailing blank name the same bytes.
  auto upper = second;
  // A trailing blank and upper-case digits: the run still accepts this checksum for the same
  // bytes.
  upper["sha256"] = fmt::format("{} ", sha256_of_file(home / "packages" / "deno-2.1.zip"));
  for (auto& c : upper["sha256"].get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));
  records.clear();
  // Removes the earlier manifest routes so the table serves only the manifest built below.
  routes.erase(std::remove_if(routes.begin(), routes.end(),
                              [](const json::Value& r) { return r["path"].get<std::string>().starts_with("/tools/"); }),
               routes.end());
  serve_manifest({first, upper, third});
  ids = run();
  ASSERT_TRUE(ids) << ids.error();
  // ffmpeg is already at 7.1 and is skipped; deno and aria2c are installed.
  EXPECT_EQ(*ids, (std::vector<std::string>{"deno", "aria2c"}));
  EXPECT_FALSE(stdfs::exists(bin() / "ffmpeg.old-1")) << "a run that completes cleans up";
}

TEST_F(SetupWorld, DownloadFaultsAreReportedAndLeaveTheInstalledToolsAlone) {
  struct Case {
    json::Value route;
    std::string message;
  } cases[] = {
      {{{"status", 404}}, "Download of deno failed: the server answered HTTP 404 for https://localhost:"},
      {{{"cut", 100}}, "Download of deno was interrupted: reading the answer from https://localhost:"},
      {{{"cut", 100}, {"stall", 60}}, "Download of deno was interrupted: reading the answer from https://localhost:"},
      {{{"chunked", true}, {"cut", 100}}, "Download of deno was interrupted: "},
  };
  // An installed deno and tools.json that each failing download must leave exactly as they are.
  write_file(bin() / "deno", "the installed deno");
  write_file(bin() / "tools.json", R"({"deno": "2.0"})");
  const auto before = snapshot(bin());
  // A stall of a second is given up; the other tests keep the program's limit, which a busy
  // machine's pauses never reach.
  state->stall_limit = std::chrono::seconds(1);
  for (auto& c : cases) {
    // Each case starts from an empty table, so only its own package route and manifest are served.
    routes = json::Value::array();
    auto deno = package("deno", "2.1", {zip_file("deno", noise(20000, 5))}, {"deno"}, c.route);
    serve_manifest({deno});
    const auto start = std::chrono::steady_clock::now();
    auto ids = run();
    ASSERT_FALSE(ids) << c.route.dump();
    EXPECT_TRUE(ids.error().starts_with(c.message)) << ids.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "a stall is given up";
    // Compared after every case, so one case's leftovers would show in the next.
    EXPECT_EQ(snapshot(bin()), before) << c.route.dump();
  }
}

// A server that announces or streams far more than the manifest's size is stopped at once: no
// part file stays, nothing installed changes, and the server could write little before the hang-up.
TEST_F(SetupWorld, PackagesLargerThanTheManifestSaysAreStoppedAndLeaveNoPart) {
  // 256 << 20 is 268435456 bytes, 256 MiB, far beyond the roughly 20000-byte package.
  constexpr std::uint64_t kEndless = std::uint64_t{256} << 20;
  struct Case {
    json::Value route;
    std::string message;  // after "Download of deno failed: "
  } cases[] = {
      {{{"endless", kEndless}, {"piece", 16384}, {"claim", "10737418240"}},
       "the server announced 10737418240 bytes for https://localhost:"},
      {{{"endless", kEndless}, {"piece", 16384}, {"nolength", true}}, "https://localhost:"},
      {{{"endless", kEndless}, {"piece", 16384}, {"chunked", true}}, "https://localhost:"},
  };
  write_file(bin() / "deno", "the installed deno");
  write_file(bin() / "tools.json", R"({"deno": "2.0"})");
  const auto before = snapshot(bin());
  for (auto& c : cases) {
    routes = json::Value::array();
    records.clear();
    auto deno = package("deno", "2.1", {zip_file("deno", noise(20000, 5))}, {"deno"}, c.route);
    const auto size = deno["size"].get<std::uint64_t>();
    serve_manifest({deno});
    auto ids = run();
    ASSERT_FALSE(ids) << c.route.dump();
    EXPECT_TRUE(ids.error().starts_with("Download of deno failed: " + c.message)) << ids.error();
    if (!c.route.contains("claim")) {
      EXPECT_TRUE(ids.error().ends_with(fmt::format(" sent more than the package's {} bytes", size))) << ids.error();
    }
    // The part file that an interrupted download would leave.
    EXPECT_FALSE(stdfs::exists(bin() / ".dl" / "deno.zip")) << "the part is deleted";
    EXPECT_EQ(snapshot(bin()), before);
    std::uint64_t received = 0;
    for (const auto& r : records_of("deno")) received = std::max(received, r.received);
    // Progress never reports more than the manifest's size, even while the server keeps sending.
    EXPECT_LE(received, size);

    std::uint64_t written = 0;
    // The server logs "sent" for the request once the client hangs up, which may come a little
    // after the run returns.
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& request : server.log())
            if (request["path"] == "/pkg/deno-2.1.zip" && request.contains("sent")) {
              written = request["sent"].get<std::uint64_t>();
              return true;
            }
          return false;
        }))
        << "the server saw the client hang up";
    std::cout << "[ hostile  ] " << c.route.dump() << ": package of " << size << " bytes; the server wrote "
              << written << " bytes before the client hung up\n";
    // Less than a quarter of the 256 MiB body, 64 MiB, was written before the client stopped
    // reading.
    EXPECT_LT(written, kEndless / 4) << "the client stopped early";
  }
}

// Programs always get their execute bits: a package that carries none still installs programs that
// start, and a later run mends one that lost them. A file-form version that is no plain name is
// only recorded.
TEST_F(SetupWorld, ListedProgramsAlwaysStartAndAnyFileFormVersionIsRecorded) {
  // A script that exits 0, so a spawn succeeds only when the file can be executed.
  const std::string program = "#!/bin/sh\nexit 0\n";
  // The entries carry modes 0644, 0600 and 0444, none executable; the versions hold "+", a blank
  // and brackets, and are recorded as given.
  auto ffmpeg = package("ffmpeg", "7.1+git", {zip_file("ffmpeg", program, 0644), zip_file("ffprobe", program, 0600)},
                        {"ffmpeg", "ffprobe"});
  auto deno = package("deno", "2.1.4 (full)", {zip_file("deno", program, 0644)}, {"deno"},
                      {{"path", "/pkg/deno-full.zip"}});
  auto engine = package("yt-dlp", "2025.02.01", {zip_file("yt-dlp", program, 0444)}, {"yt-dlp"});
  engine["kind"] = "dir";
  serve_manifest({ffmpeg, deno, engine});
  // True only when spawning the path works and the child exits with 0.
  auto starts = [](const stdfs::path& path) {
    platform::os::Command command;
    command.program = path.string();
    auto child = platform::os::spawn(command);
    return child && child->wait() == 0;
  };
  // The engine's program lies inside its version folder.
  const stdfs::path programs[] = {bin() / "ffmpeg", bin() / "ffprobe", bin() / "deno",
                                  bin() / "yt-dlp-2025.02.01" / "yt-dlp"};

  auto ids = run();
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(load_tool_versions(bin()), (ToolVersions{{"deno", "2.1.4 (full)"},
                                                     {"ffmpeg", "7.1+git"},
                                                     {"yt-dlp", "2025.02.01"},
                                                     {"yt-dlp.dir", "yt-dlp-2025.02.01"}}));
  for (const auto& p : programs) EXPECT_TRUE(starts(p)) << p;
  EXPECT_TRUE(tools_ready(*state));

  ::chmod((bin() / "deno").c_str(), 0644);
  ::chmod((bin() / "yt-dlp-2025.02.01" / "yt-dlp").c_str(), 0400);
  server.routes(routes);
  auto again = run();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty());
  for (const auto& p : programs) EXPECT_TRUE(starts(p)) << p << " mended";
  for (const auto& request : server.log())
    EXPECT_TRUE(request["path"].get<std::string>().starts_with("/tools/")) << "mended, not fetched again";

  // Also when the manifest cannot be read and the tools are ready as they are.
  ::chmod((bin() / "ffprobe").c_str(), 0600);
  // An empty table makes both manifest requests fail; the tools are ready, so the run still
  // succeeds and mends ffprobe.
  server.routes(json::Value::array());
  auto offline = run();
  ASSERT_TRUE(offline) << offline.error();
  EXPECT_TRUE(starts(bin() / "ffprobe"));
}

TEST_F(SetupWorld, EntriesThatLeaveTheirFolderAreWrittenNowhere) {
  // Two entries whose paths climb out of the install folder and a link pointing outside it; the
  // run succeeds, installs the engine and writes none of them.
  auto engine = package("yt-dlp", "2025.02.01",
                        {zip_file("../evil", "evil", 0755), zip_file("x/../../evil2", "evil", 0755),
                         zip_symlink("passwd", "/etc/passwd"), zip_file("yt-dlp", "engine", 0755)},
                        {"yt-dlp"});
  engine["kind"] = "dir";
  serve_manifest({engine});
  auto ids = run();
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(read_file(bin() / "yt-dlp-2025.02.01" / "yt-dlp"), "engine");
  // Checked at every level a climbing path could reach, from home down to the install folder.
  for (const auto& where : {home.path(), bin(), bin() / ".dl", bin() / "yt-dlp-2025.02.01"}) {
    EXPECT_FALSE(stdfs::exists(where / "evil")) << where;
    EXPECT_FALSE(stdfs::exists(where / "evil2")) << where;
  }
  // symlink_status does not follow the link, so this finds a link even when its target is absent.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(bin() / "yt-dlp-2025.02.01" / "passwd")));
}

TEST_F(SetupWorld, RunsStartedTogetherTakeTurnsAndTheLaterFindsNothingToDo) {
  // Pieces of 10000 bytes, paced, keep the download slow enough for both runs to be under way at
  // once.
  auto deno = package("deno", "2.1", {zip_file("deno", noise(50000, 6))}, {"deno"},
                      {{"piece", 10000}, {"pace", 0.05}});
  serve_manifest({deno});
  std::expected<std::vector<std::string>, std::string> a, b;
  std::thread first([&] { a = run(); });
  std::thread second([&] { b = run(); });
  first.join();
  second.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // One run installs deno and the other returns an empty list after it.
  EXPECT_EQ(a->size() + b->size(), 1u) << "one run installs deno, the other finds it current";
  EXPECT_EQ(records_of("deno").back().phase, "done");
  // Only one download happened, so deno's records run from download to done once.
  EXPECT_EQ(records_of("deno").front().phase, "download");
}

TEST_F(SetupWorld, SystemProgramsAreBorrowedAndSufficeWhenTheServerIsAway) {
  // Scripts that print "<name> version 1.0", the version the run records when it borrows them.
  const auto sys = home / "usr-bin";
  for (const char* name : {"yt-dlp", "ffmpeg", "ffprobe", "deno"}) {
    write_file(sys / name, std::string("#!/bin/sh\necho ") + name + " version 1.0\n");
    ::chmod((sys / name).c_str(), 0755);
  }
  auto offline = new_tools_state(home / "bin", "kivo-test/1", MakerServer{"https://127.0.0.1:1", server.ca_file()});
  // An empty search path is not used here: the fake folder is searched and the server cannot be
  // reached.
  auto ids = tools_setup(*offline, [&](const ToolProgress& p) { records.push_back(p); }, sys.string());
  ASSERT_TRUE(ids) << ids.error();
  // Every needed tool is borrowed, so the missing server is no error.
  EXPECT_EQ(*ids, (std::vector<std::string>{"yt-dlp", "ffmpeg", "ffprobe", "deno"}));
  EXPECT_TRUE(tools_ready(*offline));
  EXPECT_EQ(load_tool_versions(bin()).at("deno"), "1.0");
  // Borrowing downloads nothing and reports no progress.
  EXPECT_TRUE(records.empty());

  // Without every tool that is needed, an unreachable server is still an error.
  stdfs::remove_all(bin());
  // With deno gone from the folder, borrowing alone is not enough and the unreachable server
  // becomes the run's error.
  stdfs::remove(sys / "deno");
  ids = tools_setup(*offline, [](const ToolProgress&) {}, sys.string());
  ASSERT_FALSE(ids);
  EXPECT_TRUE(ids.error().starts_with("Could not reach 127.0.0.1: ")) << ids.error();
  // The borrowed ffmpeg is a symlink into the fake system folder.
  EXPECT_TRUE(stdfs::is_symlink(bin() / "ffmpeg")) << "what was borrowed stays";

  // With the server there, a borrowed tool the manifest offers in another version is replaced.
  auto ffmpeg = package("ffmpeg", "7.1", {zip_file("ffmpeg", "f", 0755), zip_file("ffprobe", "p", 0755)},
                        {"ffmpeg", "ffprobe"});
  serve_manifest({ffmpeg});
  ids = run(sys.string());
  ASSERT_TRUE(ids) << ids.error();
  // The borrowed ffmpeg at 1.0 differs from the manifest's 7.1, so it is replaced.
  EXPECT_EQ(*ids, std::vector<std::string>{"ffmpeg"});
  EXPECT_FALSE(stdfs::is_symlink(bin() / "ffmpeg"));
  EXPECT_EQ(read_file(bin() / "ffmpeg"), "f");
  // The real file replaces the link in the tools folder, not the link's target.
  EXPECT_TRUE(stdfs::exists(sys / "ffmpeg")) << "the system's own program is untouched";
}

// The upkeep on its ticker, with a clock that the test moves: nothing before the tools are ready,
// then a run that installs what is out of date, and six hours later one that finds it all current.
TEST_F(SetupWorld, UpkeepRunsTwentySecondsAfterStartThenEverySixHoursOnceTheToolsAreReady) {
  using namespace std::chrono_literals;
  auto ffmpeg = package("ffmpeg", "7.1", {zip_file("ffmpeg", "new", 0755), zip_file("ffprobe", "new", 0755)},
                        {"ffmpeg", "ffprobe"});
  auto deno = package("deno", "2.1", {zip_file("deno", "d", 0755)}, {"deno"});
  serve_manifest({ffmpeg, deno});

  std::mutex installed_mutex;
  // Each call of the installed callback adds its list of ids; locked because the ticker calls it
  // from its own thread.
  std::vector<std::vector<std::string>> installed;
  // A clock moved by the test; waiting() tells how many sleeps are pending on it.
  auto clock = std::make_shared<ManualClock>();
  std::stop_source stop;
  auto ticker = tools_maintenance_task(
      state,
      [&](const ToolProgress& p) {
        std::lock_guard lock(records_mutex);
        records.push_back(p);
      },
      [&](const std::vector<std::string>& ids) {
        std::lock_guard lock(installed_mutex);
        installed.push_back(ids);
      },
      "", stop.get_token(), clock);
  // Moves the clock, then waits until the ticker is asleep again, which means whatever the move
  // set off has finished.
  auto advance = [&](std::chrono::milliseconds by) {
    clock->advance(by);
    return eventually([&] { return clock->waiting() == 1; });
  };
  // Waits only for the ticker's first sleep.
  ASSERT_TRUE(advance(0s));

  // The first check comes 20 seconds after start, and with no tools yet it sends nothing.
  ASSERT_TRUE(advance(20s));
  EXPECT_TRUE(server.log().empty()) << "no run before the tools are ready";

  for (const char* name : {"ffmpeg", "ffprobe", "deno", "yt-dlp"}) write_file(bin() / name, "old");
  // Tools now exist but ffmpeg is recorded at 7.0 while the manifest offers 7.1; deno matches at
  // 2.1.
  write_file(bin() / "tools.json", R"({"deno":"2.1","ffmpeg":"7.0"})");
  ASSERT_TRUE(advance(6h - 1s));
  EXPECT_TRUE(server.log().empty());
  // This completes six hours after the 20-second check, and the run installs ffmpeg alone.
  ASSERT_TRUE(advance(1s));
  {
    std::lock_guard lock(installed_mutex);
    EXPECT_EQ(installed, (std::vector<std::vector<std::string>>{{"ffmpeg"}}));
  }
  EXPECT_EQ(read_file(bin() / "ffmpeg"), "new");
  EXPECT_EQ(records_of("ffmpeg").back().phase, "done");

  // All current: a run that reports nothing and sweeps the folder.
  records.clear();
  // A leftover ".old-" file that the completing run below sweeps away.
  write_file(bin() / "ffmpeg.old-1700000000000", "older");
  // Resent so the log shows only the next run's requests.
  server.routes(routes);
  ASSERT_TRUE(advance(6h));
  EXPECT_FALSE(server.log().empty());
  {
    std::lock_guard lock(installed_mutex);
    // A run that installs nothing adds no entry.
    EXPECT_EQ(installed.size(), 1u);
  }
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(stdfs::exists(bin() / "ffmpeg.old-1700000000000"));
}

}  // namespace
}  // namespace kivo::tools
