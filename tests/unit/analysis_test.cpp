// Link analysis and its cache, with a stand-in engine and the loopback file server.
#include "workers/analysis.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "support/file_server.h"
#include "support/probe_engine.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "programs/engine_command.h"
#include "workers/engine_args.h"
#include "workers/hosted_files.h"

namespace kivo::workers {
namespace {

using json::Value;
using kivo::testing::FileServer;
using kivo::testing::ProbeEngine;
using kivo::testing::TempDir;

// The smallest usable probe answer: one combined format with a size.
const Value kSingle = Value::parse(R"({"title": "T", "formats": [
  {"format_id": "18", "vcodec": "avc1", "acodec": "mp4a", "protocol": "https", "height": 360, "filesize": 100}]})");

// The --extractor-args value of one engine run ("" for none).
std::string mode_of(const Value& run) {
  // Stops one before the end so the value after the flag always exists.
  const auto& argv = run["argv"];
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "--extractor-args") return argv[i + 1];
  return "";
}

bool has_arg(const Value& run, const std::string& arg) {
  for (const auto& a : run["argv"])
    if (a == arg) return true;
  return false;
}

using kivo::testing::eventually;

class AnalysisTest : public ::testing::Test {
 protected:
  // The manager uses dir/bin as its engine folder, where the probe engine puts its program, and
  // the temp folder as its data folder.
  void SetUp() override {
    settings::Settings s;
    s.downloadDir = (dir / "Downloads").string();
    m = queue::new_download_manager(nullptr, dir / "bin", dir.path(), s, dir / "settings.json");
    // YouTube's hosts are loopback names here, so a resolver call for them would show in the log.
    HostedServices hosts;
    hosts.youtube = {"yt.localhost", "yt-short.localhost"};
    // Hosted services are process-wide, which is why TearDown clears them again.
    set_hosted_services(hosts);
  }
  void TearDown() override { set_hosted_services({}); }

  std::string youtube(const std::string& path) const { return server.url(path, "www.yt.localhost"); }
  AnalysisOutcome analyze(const std::string& link, bool playlist = false,
                          const std::optional<std::string>& cookie_ref = std::nullopt) {
    return analyze_cached(*m, link, playlist, cookie_ref);
  }
  // Turns either outcome into text, so a wrong result prints its dump and a failure prints its
  // message.
  static std::string error_of(const AnalysisOutcome& o) { return o ? "a result: " + o->dump() : o.error(); }

  // Declared before engine and m, which are built from it.
  TempDir dir;
  ProbeEngine engine{dir / "bin", dir.path()};
  FileServer server;
  std::shared_ptr<queue::DownloadManager> m;
};

// The engine answers only once the second analysis waits on the first's: an error is not kept,
// so a second analysis that came after the answer would run the engine again.
TEST_F(AnalysisTest, ConcurrentEqualAnalysesShareOneEngineRun) {
  // One success and one failure. Each answer waits for its own go file, so the engine stays busy
  // until the second analysis has joined.
  const Value answers[] = {{{"stdout", kSingle}}, {{"stderr", "ERROR: [generic] Video unavailable\n"}, {"exit", 1}}};
  int n = 0;
  for (Value answer : answers) {
    const auto go = dir / ("go-" + std::to_string(n));
    answer["wait_file"] = go.string();
    engine.answer(answer);
    engine.forget_runs();
    // A new link each round, so the second round cannot be served the first round's stored result.
    const std::string link = server.url("/video/" + std::to_string(n++));  // one engine run per analysis
    // The key is the playlist flag, then '|', then the link.
    const std::string key = "false|" + link;
    // How many hold the analysis of `link` under way (0: none is).
    auto holders = [&] {
      // use_count of the shared slot under its mutex: the map's copy plus one for each analysis
      // holding it.
      std::lock_guard lock(m->analysis_in_flight_mutex);
      auto it = m->analysis_in_flight.find(key);
      return it == m->analysis_in_flight.end() ? 0L : it->second.use_count();
    };
    auto first = std::async(std::launch::async, [&] { return analyze(link); });
    ASSERT_TRUE(eventually([&] { return holders() > 0 && engine.runs().size() == 1; }));
    // The count with only the first analysis holding the slot; a higher count means the second one
    // is waiting on it.
    const long alone = holders();
    auto second = std::async(std::launch::async, [&] { return analyze(link); });
    EXPECT_TRUE(eventually([&] { return holders() > alone; })) << "the second never waited on the first";
    // Releases the engine, and both analyses finish with the same outcome.
    kivo::testing::write_file(go, "");
    auto a = first.get(), b = second.get();
    EXPECT_EQ(a, b);
    // One run in the failure round too, which shows the wait was shared and not answered from a
    // store.
    EXPECT_EQ(engine.runs().size(), 1u) << answer.dump();
  }
  // Each finished analysis takes its key out of the in-flight map.
  EXPECT_TRUE(m->analysis_in_flight.empty());
}

TEST_F(AnalysisTest, CacheServesSuccessesOnlyAndCookieRequestsBypassIt) {
  engine.answer({{"stdout", kSingle}});
  const std::string link = youtube("/watch?v=c");
  auto first = analyze(link);
  ASSERT_TRUE(first) << first.error();
  // A successful single analysis carries infoRef, naming its analysis file.
  ASSERT_TRUE(first->contains("infoRef"));
  EXPECT_EQ(analyze(link), first) << "served from the cache";
  EXPECT_EQ(engine.runs().size(), 1u);
  // Surrounding whitespace in the link does not change the key.
  EXPECT_EQ(analyze_cached(*m, "  " + link + "\n", false, std::nullopt), first) << "the key is the trimmed link";
  EXPECT_EQ(engine.runs().size(), 1u);

  // The same link as a playlist is another entry; a cookie reference skips the cache both ways.
  ASSERT_TRUE(analyze(link, true));
  // The playlist flag is part of the key, so the same link as a playlist runs the engine again.
  EXPECT_EQ(engine.runs().size(), 2u);
  const auto ref = queue::store_cookies(*m, "x\tFALSE\t/\tFALSE\t0\tn\tv\n");
  auto with_ref = analyze(link, false, ref);
  ASSERT_TRUE(with_ref) << with_ref.error();
  EXPECT_TRUE(with_ref->contains("infoRef")) << "its analysis file is written all the same";
  // An empty cookie reference also skips the store, bringing the runs to 4.
  ASSERT_TRUE(analyze(link, false, ""));
  EXPECT_EQ(engine.runs().size(), 4u);
  // Only the plain and the playlist results were stored.
  EXPECT_EQ(m->analysis_results.size(), 2u) << "cookie requests are not stored";

  // Errors are never stored.
  engine.answer({{"stderr", "ERROR: boom\n"}, {"exit", 1}});
  const std::string failing = server.url("/video/e");
  // The message is the engine's ERROR line with its prefix removed.
  EXPECT_EQ(error_of(analyze(failing)), "boom");
  EXPECT_EQ(error_of(analyze(failing)), "boom");
  // Each failing analysis runs the engine once more: 4 + 2.
  EXPECT_EQ(engine.runs().size(), 6u);
}

TEST_F(AnalysisTest, StoredResultsExpireAfterTenMinutesOrWithTheirFile) {
  engine.answer({{"stdout", kSingle}});
  const std::string link = youtube("/watch?v=t");
  auto first = analyze(link);
  ASSERT_TRUE(first) << first.error();
  // The time the stored result was saved, moved back below to age it.
  auto& stored = m->analysis_results.at("false|" + link).first;

  // 599.9 s old is still served; after 100 ms more, at 600 s, it is not.
  stored -= std::chrono::milliseconds(599'900);
  EXPECT_EQ(analyze(link), first) << "599.9 s old: still served";
  EXPECT_EQ(engine.runs().size(), 1u);
  stored -= std::chrono::milliseconds(100);
  auto second = analyze(link);
  EXPECT_EQ(engine.runs().size(), 2u) << "600 s old: analysed again";
  ASSERT_TRUE(second);
  // A new analysis writes a new analysis file.
  EXPECT_NE((*second)["infoRef"], (*first)["infoRef"]);

  // A stored result whose file is gone is treated as expired.
  std::filesystem::remove(dir / "info" / (*second)["infoRef"].get<std::string>());
  ASSERT_TRUE(analyze(link));
  EXPECT_EQ(engine.runs().size(), 3u) << "a result whose analysis file is gone is not served";
}

// What an analysis makes in the data folder (its cookie file, the analysis file and their
// folders, the engine's cache folder) is this account's alone and readable by it, whatever the
// umask.
TEST_F(AnalysisTest, ItsFilesAreTheUsersAloneWhateverTheUmask) {
  using kivo::testing::ScopedUmask;
  engine.answer({{"stdout", kSingle}});
  int n = 0;
  // A umask of 0477 takes away the owner's write and search rights, so the modes below can only
  // come from the code setting them itself.
  for (const mode_t mask : {mode_t{0}, mode_t{0477}}) {
    SCOPED_TRACE("umask 0" + std::to_string(mask >> 6) + std::to_string((mask >> 3) & 7) + std::to_string(mask & 7));
    // The folders are removed so that each pass creates them again under its own umask.
    for (const char* folder : {"info", "tmp", "cache"}) std::filesystem::remove_all(dir / folder);
    ScopedUmask umask(mask);
    engine.forget_runs();
    const auto ref = queue::store_cookies(*m, "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\t42\n");
    auto result = analyze(youtube("/watch?v=m" + std::to_string(n++)), false, ref);
    ASSERT_TRUE(result) << result.error();
    auto runs = engine.runs();
    ASSERT_FALSE(runs.empty());
    // The mode of the cookie file, as the probe engine saw it during its run.
    EXPECT_EQ(runs[0]["cookies"]["mode"], "0o600");
    EXPECT_EQ(kivo::testing::mode_of(dir / "tmp"), 0700u);
    EXPECT_EQ(kivo::testing::mode_of(dir / "info"), 0700u);
    EXPECT_EQ(kivo::testing::mode_of(dir / "info" / (*result)["infoRef"].get<std::string>()), 0600u);
    EXPECT_EQ(kivo::testing::mode_of(dir / "cache"), 0700u);
  }
}

TEST_F(AnalysisTest, TheResultMapIsEmptiedWhenItOverflows) {
  int runs = 0;
  // Replaces the engine. It counts its calls and returns a result that names the link.
  auto analyzer = [&](const std::string& link, bool) -> AnalysisOutcome {
    ++runs;
    return Value{{"link", link}};
  };
  // 101 results are all kept. The 102nd finds the map too full, empties it and keeps only itself.
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(analyze_cached_with(*m, "https://a.test/" + std::to_string(i), false, analyzer));
  EXPECT_EQ(m->analysis_results.size(), 101u);
  ASSERT_TRUE(analyze_cached_with(*m, "https://a.test/next", false, analyzer));
  EXPECT_EQ(m->analysis_results.size(), 1u);
  EXPECT_TRUE(m->analysis_results.contains("false|https://a.test/next"));
  // Every distinct link ran once; nothing was served from the store.
  EXPECT_EQ(runs, 102);
}

TEST_F(AnalysisTest, AFaultInsideTheAnalysisReachesEveryWaiterAndFreesTheKey) {
  // Holds the failing analysis until the waiter has joined it.
  std::promise<void> release;
  auto released = release.get_future().share();
  int runs = 0;
  auto failing = [&](const std::string&, bool) -> AnalysisOutcome {
    ++runs;
    released.wait();
    // The exception becomes an error outcome carrying its message.
    throw std::runtime_error("disk on fire");
  };
  const std::string link = "https://a.test/fault";
  const std::string key = "false|" + link;
  auto runner = std::async(std::launch::async, [&] { return analyze_cached_with(*m, link, false, failing); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m->analysis_in_flight_mutex);
    return m->analysis_in_flight.contains(key);
  }));
  auto waiter = std::async(std::launch::async, [&] { return analyze_cached_with(*m, link, false, failing); });
  // The map, the runner and its guard hold the slot; a fourth holder is the waiter.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m->analysis_in_flight_mutex);
    auto it = m->analysis_in_flight.find(key);
    return it != m->analysis_in_flight.end() && it->second.use_count() >= 4;
  }));
  // Only now does the runner throw, with the waiter already queued on it.
  release.set_value();
  auto a = runner.get(), b = waiter.get();
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().find("disk on fire"), std::string::npos) << a.error();
  EXPECT_EQ(b, a) << "the waiter gets the same text";
  // The waiter got the runner's failure without running again.
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(m->analysis_in_flight.empty());
  // The key is freed and the error is not stored.
  EXPECT_TRUE(m->analysis_results.empty());
}

TEST_F(AnalysisTest, YoutubeTriesThreeClientStrategiesAndPlaylistsProbeOnce) {
  // A live stream is never usable, so all three run and the third answer is the result.
  engine.answer({{"stdout", {{"title", "Live"}, {"is_live", true}, {"formats", kSingle["formats"]}}}});
  auto live = analyze(youtube("/watch?v=live"));
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ((*live)["isLive"], true);
  auto runs = engine.runs();
  ASSERT_EQ(runs.size(), 3u);
  // Strategy order: visionos client with HLS skipped, then only HLS skipped, then no extractor
  // arguments.
  EXPECT_EQ(mode_of(runs[0]), "youtube:player_client=visionos;skip=hls");
  EXPECT_EQ(mode_of(runs[1]), "youtube:skip=hls");
  EXPECT_EQ(mode_of(runs[2]), "");
  for (const auto& run : runs) EXPECT_TRUE(has_arg(run, "--no-playlist"));

  // The second strategy answers: two runs, its answer is the result.
  engine.forget_runs();
  // The first strategy's answer has no formats, so it is not usable; the second's is, and the
  // third never runs.
  engine.answer_by_mode({{"youtube:player_client=visionos;skip=hls", {{"stdout", {{"title", "no formats"}}}}},
                         {"youtube:skip=hls", {{"stdout", {{"title", "second"}, {"formats", kSingle["formats"]}}}}},
                         {"default", {{"stdout", {{"title", "third"}}}}}});
  auto second = analyze(youtube("/watch?v=two"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["title"], "second");
  EXPECT_EQ(engine.runs().size(), 2u);

  engine.forget_runs();
  engine.answer({{"stdout", {{"_type", "playlist"}, {"title", "PL"}, {"entries", Value::array()}}}});
  auto list = analyze(youtube("/playlist?list=PL1"), true);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ((*list)["type"], "playlist");
  // Playlist results get no analysis file.
  EXPECT_FALSE(list->contains("infoRef"));
  runs = engine.runs();
  ASSERT_EQ(runs.size(), 1u);
  // A playlist probe runs once, without extractor arguments, with --yes-playlist, and with the
  // link last.
  EXPECT_EQ(mode_of(runs[0]), "");
  EXPECT_TRUE(has_arg(runs[0], "--yes-playlist"));
  EXPECT_EQ(runs[0]["argv"].back(), youtube("/playlist?list=PL1"));
  EXPECT_TRUE(server.log().empty()) << "YouTube links never go to the hosted-file resolver";
}

TEST_F(AnalysisTest, SingleResultsKeepTheEnginesDump) {
  // Surrounding whitespace in the engine output does not stop the dump from being read.
  engine.answer({{"stdout", "  \n" + kSingle.dump() + "\n\t"}});
  // An HTML page tells the resolver that this is no file, so the engine is asked.
  server.routes(Value::parse(R"([{"path": "/watch", "headers": [["Content-Type", "text/html"]], "body": "<html>"}])"));
  auto r = analyze(server.url("/watch"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["type"], "single");
  const auto info = dir / "info" / (*r)["infoRef"].get<std::string>();
  // The analysis file holds exactly the engine's dump.
  EXPECT_EQ(kivo::testing::read_file(info), kSingle.dump());
  EXPECT_EQ(server.log().size(), 1u) << "the resolver looked first and found a web page";
  EXPECT_TRUE(has_arg(engine.runs()[0], "--no-playlist"));
}

TEST_F(AnalysisTest, FileLinksAreAnsweredByTheResolver) {
  // The archive is 2048 bytes with range support; /plain answers with status 500.
  server.routes(Value::parse(R"([
    {"path": "/files/archive.zip", "size": 2048, "range": true, "headers": [["Content-Type", "application/zip"]]},
    {"path": "/plain", "status": 500}])"));
  auto file = analyze(server.url("/files/archive.zip"));
  ASSERT_TRUE(file) << file.error();
  // host is that of the link, the loopback address here, and url is the link as given.
  EXPECT_EQ(file->dump(), R"({"ext":"ZIP","host":"127.0.0.1","mime":"application/zip","name":"archive.zip",)"
                          R"("resumable":true,"size":2048,"type":"file","url":")" +
                              server.url("/files/archive.zip") + R"("})");
  EXPECT_TRUE(engine.runs().empty());

  // A link that looks like a file reports the resolver's error; one that does not asks the engine.
  EXPECT_EQ(error_of(analyze(server.url("/files/missing.zip"))), "The server refused the download (HTTP 404 Not Found).");
  EXPECT_TRUE(engine.runs().empty());
  engine.answer({{"stdout", kSingle}});
  // /plain fails at the resolver but does not look like a file, so the engine is asked.
  EXPECT_TRUE(analyze(server.url("/plain")));
  EXPECT_EQ(engine.runs().size(), 1u);
}

TEST_F(AnalysisTest, UnsupportedLinksGetASecondLookForAFile) {
  // Every engine run fails with "Unsupported URL", which is what triggers the second look.
  engine.answer({{"stderr", "WARNING: x\nERROR: Unsupported URL: somewhere\n"}, {"exit", 1}});
  const Value html = Value::array({Value::array({"Content-Type", "text/html"})});
  // "once" routes answer a single time, so the same path can answer differently on later requests.
  server.routes(Value::array({
      // Each link answers a web page at the first look, then what the case needs.
      {{"path", "/found"}, {"once", true}, {"headers", html}, {"body", "<html>"}},
      {{"path", "/found"}, {"size", 10}, {"range", true}},
      {{"path", "/vanishing"}, {"once", true}, {"headers", html}, {"body", "<html>"}},
      {{"path", "/vanishing"}, {"once", true}, {"size", 10}, {"range", true}},
      {{"path", "/vanishing"}, {"headers", html}, {"body", "<html>"}},
      {{"path", "/page"}, {"headers", html}, {"body", "<html>"}},
  }));
  auto found = analyze(server.url("/found"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["type"], "file");
  EXPECT_EQ(server.log().size(), 3u) << "one look before the engine, two after it";
  // The second look first sees a file and then a page; without two agreeing answers it reports no
  // file.
  EXPECT_EQ(error_of(analyze(server.url("/vanishing"))), "No file found at this link.");
  // No file on the second look either, so the engine's ERROR line is shown and the WARNING line is
  // skipped.
  EXPECT_EQ(error_of(analyze(server.url("/page"))), "Unsupported URL: somewhere");
  // One engine run for each of the three links.
  EXPECT_EQ(engine.runs().size(), 3u);
}

TEST_F(AnalysisTest, LinkAndEngineChecksComeFirst) {
  // The link check fails before the engine or the server is reached.
  EXPECT_EQ(error_of(analyze("ftp://a.test/x.zip")), "Please paste a full web link (starting with http:// or https://).");
  std::filesystem::remove(dir / "bin" / "yt-dlp");
  // Removing the engine program gives this error before the resolver is tried, since the server
  // log stays empty.
  EXPECT_EQ(error_of(analyze(server.url("/files/a.zip"))), "The download engine is not installed yet.");
  EXPECT_TRUE(server.log().empty());
}

TEST_F(AnalysisTest, ProbeCookiesGoThroughAPrivateFileThatIsRemovedAfterwards) {
  engine.answer({{"stdout", kSingle}});
  server.routes(Value::parse(R"([{"path": "/watch", "headers": [["Content-Type", "text/html"]], "body": "<html>"}])"));
  const std::string text = "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\t42\n";
  const auto ref = queue::store_cookies(*m, text);
  ASSERT_TRUE(analyze(server.url("/watch"), false, ref));
  // The stored cookie line reaches the resolver's request as a Cookie header.
  EXPECT_EQ(server.log()[0]["headers"]["cookie"], "sid=42") << "the resolver sends the request's cookies";
  auto runs = engine.runs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_TRUE(runs[0].contains("cookies")) << runs[0].dump();
  EXPECT_EQ(runs[0]["cookies"]["text"], text);
  EXPECT_EQ(runs[0]["cookies"]["mode"], "0o600");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "tmp").c_str(), &st), 0);
  // The temp folder is owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp")) << "removed after the probes";

  // Removed on the error path too, and swept at start whatever is left.
  engine.answer({{"stderr", "ERROR: no\n"}, {"exit", 1}});
  EXPECT_FALSE(analyze(youtube("/watch?v=x"), false, ref));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
  // A file and a nested folder left in tmp; sweep_tmp_folder removes both.
  kivo::testing::write_file(dir / "tmp" / "old.txt", "x");
  kivo::testing::write_file(dir / "tmp" / "sub" / "deep.txt", "x");
  sweep_tmp_folder(dir.path());
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
}

// Case fields are stderr, whether the run succeeded, and the text to show. The first line starting
// with "ERROR:" wins, and each leading "ERROR: " is removed, including repeats, but "ERROR:"
// without a space stays. Without such a line, the first non-blank line is kept as is. An empty
// success and an all-blank failure each get their own fixed message.
TEST(EngineErrorTextTest, ChoosesTheLineToShow) {
  struct {
    const char* stderr_text;
    bool success;
    const char* want;
  } cases[] = {
      {"WARNING: slow\r\nERROR: ERROR: twice\r\nERROR: later\n", false, "twice"},
      {"ERROR:no blank\n", false, "ERROR:no blank"},
      {"ERROR: ERROR:x\n", false, "ERROR:x"},
      {"\n   \n  WARNING: only a warning  \r\nnext\n", false, "  WARNING: only a warning  "},
      {"", true, "No video found at this link."},
      {" \n\t\n", false, "Could not read this link."},
      {"prefix ERROR: not at the start\n", false, "prefix ERROR: not at the start"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine_error_text({.stdout_text = "", .stderr_text = c.stderr_text, .success = c.success}), c.want)
        << c.stderr_text;
}

TEST_F(AnalysisTest, ProbeCommandLines) {
  settings::Settings s;
  s.cookiesBrowser = "firefox";
  // Base arguments for the same folders and settings, to be matched against the front of each
  // command.
  const auto base = programs::ytdlp_base_args(m->folders(), s, "");
  // Checks that the base arguments come first and returns what follows them.
  auto tail = [&](const platform::os::Command& c) {
    EXPECT_TRUE(std::equal(base.begin(), base.end(), c.args.begin())) << "the base arguments come first";
    return std::vector<std::string>(c.args.begin() + static_cast<std::ptrdiff_t>(base.size()), c.args.end());
  };
  using Args = std::vector<std::string>;
  // Strategies 0 and 1 add their --extractor-args value; strategy 2 adds none.
  EXPECT_EQ(tail(probe_engine_command(m->folders(), s, "https://a.test/v", false, "", 0)),
            (Args{"--extractor-args", "youtube:player_client=visionos;skip=hls", "-J", "--flat-playlist",
                  "--no-warnings", "--no-playlist", "--", "https://a.test/v"}));
  EXPECT_EQ(tail(probe_engine_command(m->folders(), s, "https://a.test/v", false, "", 1)),
            (Args{"--extractor-args", "youtube:skip=hls", "-J", "--flat-playlist", "--no-warnings", "--no-playlist",
                  "--", "https://a.test/v"}));
  // "--" before the link keeps a link such as "-x" from being read as an option.
  EXPECT_EQ(tail(probe_engine_command(m->folders(), s, "-x", true, "", 2)),
            (Args{"-J", "--flat-playlist", "--no-warnings", "--yes-playlist", "--", "-x"}));
  // The program is the engine in the manager's bin folder.
  EXPECT_EQ(probe_engine_command(m->folders(), s, "https://a.test/v", false, "", 2).program, dir / "bin" / "yt-dlp");
}

TEST(ProbeChecksTest, UsableProbesAndFreshAnalysisFiles) {
  struct {
    const char* out;
    bool usable;
  } cases[] = {
      {R"( {"formats": [{}]} )", true},
      {R"({"formats": [{}], "is_live": false})", true},
      {R"({"formats": [{}], "is_live": "true"})", true},
      {R"({"formats": [{}], "is_live": true})", false},
      {R"({"formats": []})", false},
      {R"({"formats": {}})", false},
      {R"({"title": "no formats"})", false},
      {R"([{"formats": [{}]}])", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    // Usable means the output is an object with a non-empty formats array and is_live not true;
    // the string "true" does not count. Surrounding spaces are fine, and stderr and the exit
    // status are not looked at.
    EXPECT_EQ(is_usable_probe(programs::ProbeOutput{.stdout_text = c.out, .stderr_text = "ERROR: x", .success = false}), c.usable)
        << c.out;
  }
  // A failed run, such as a timeout, is never usable.
  EXPECT_FALSE(is_usable_probe(std::unexpected(std::string("This link took too long to read. Please try again."))));

  TempDir dir;
  const auto file = dir / "info.json";
  kivo::testing::write_file(file, "{}");
  const auto now = std::filesystem::file_time_type::clock::now();
  struct {
    std::chrono::seconds age;
    bool fresh;
  } ages[] = {{std::chrono::seconds(0), true},     {std::chrono::seconds(1790), true},
              {std::chrono::seconds(1810), false}, {std::chrono::seconds(-60), false}};
  for (const auto& a : ages) {
    std::filesystem::last_write_time(file, now - a.age);
    EXPECT_EQ(is_info_fresh(file.string()), a.fresh) << a.age.count() << " s old";
  }
  // An empty path or a missing file is never fresh.
  EXPECT_FALSE(is_info_fresh(""));
  EXPECT_FALSE(is_info_fresh((dir / "missing.json").string()));
}

TEST_F(AnalysisTest, OutputThatIsNoObjectCountsAsUnreadable) {
  // Valid JSON that is not an object, with exit 0, reads as no video.
  engine.answer({{"stdout", "[1, 2]"}, {"exit", 0}});
  EXPECT_EQ(error_of(analyze(youtube("/watch?v=arr"))), "No video found at this link.");
  // Output that is not JSON, with a failed exit, reads as unreadable.
  engine.answer({{"stdout", "{not json"}, {"exit", 2}});
  EXPECT_EQ(error_of(analyze(youtube("/watch?v=bad"))), "Could not read this link.");
}

}  // namespace
}  // namespace kivo::workers
