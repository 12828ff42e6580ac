// Search and voice through the whole program (web shell): the sites are loopback stand-ins named
// by KIVO_SEARCH_SITES, the engine is the stand-in engine, and the microphone is a spoken WAV
// named by KIVO_VOICE_WAV.
#include <gtest/gtest.h>

#include <future>

#include "support/event_stream.h"
#include "support/file_server.h"
#include "support/probe_engine.h"
#include "support/program.h"
#include "support/spoken_wav.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

using json::Value;
using testing::EventStream;
using testing::FileServer;
using testing::Program;
using testing::TempDir;

// Each test gets its own home folder, a probe engine under that folder's data path, and one local
// file server, which every search site is pointed at.
class SearchProgramTest : public ::testing::Test {
 protected:
  // SetUp runs after the members are built, so server.url("") already gives the live origin.
  // KIVO_SEARCH_SITES maps youtube, suggest and dailymotion all to that origin, and it is set
  // before any Program is made in a test body.
  void SetUp() override {
    const std::string origin = server.url("");
    ::setenv("KIVO_SEARCH_SITES", ("youtube=" + origin + ",suggest=" + origin + ",dailymotion=" + origin).c_str(), 1);
  }
  // Both variables are cleared so that a value set in one test cannot leak into the next.
  void TearDown() override {
    ::unsetenv("KIVO_SEARCH_SITES");
    ::unsetenv("KIVO_VOICE_WAV");
  }
  TempDir home;
  // Members are built in declaration order, so home must come before data, and data before engine,
  // which uses both.
  std::filesystem::path data = home / ".local/share/net.kivo.dizadidoru";
  testing::ProbeEngine engine{data / "bin", home.path()};
  FileServer server;
};

TEST_F(SearchProgramTest, SearchesEachSite) {
  const std::string fixtures = std::string(KIVO_TEST_DIR) + "/fakes/search/";
  // Each route pairs an exact request path, query string included, with a canned body. The suggest
  // body wraps the query and its completions in a function call.
  server.routes(Value::array({
      {{"path", "/youtubei/v1/search?prettyPrint=false"}, {"body", testing::read_file(fixtures + "web_search.json")}},
      {{"path", "/youtubei/v1/next?prettyPrint=false"}, {"body", testing::read_file(fixtures + "web_next.json")}},
      {{"path", "/videos"}, {"body", testing::read_file(fixtures + "dailymotion.json")}},
      {{"path", "/complete/search?client=youtube&ds=yt&hl=en&q=lo"}, {"body", R"(f(["lo",[["lo-fi"],["lofi girl"]]]))"}},
  }));
  Value entries = Value::array();
  // Twenty entries make one full page for the soundcloud search below.
  for (int i = 1; i <= 20; ++i) entries.push_back({{"id", std::to_string(i)}, {"title", "Song " + std::to_string(i)}});
  engine.answer({{"stdout", {{"entries", entries}}}});
  Program program(home.path());

  auto yt = program.invoke("search_videos", R"({"site": "youtube", "query": "lo-fi"})");
  ASSERT_EQ(yt["ok"], true) << yt.dump();
  EXPECT_EQ(yt["value"]["items"].size(), 6u);
  EXPECT_EQ(yt["value"]["next"], "TOKEN-B");

  // With next "2", page two of twenty is asked: the engine gets items 21-40 of scsearch40, and the
  // answer's next becomes "3".
  auto sc = program.invoke("search_videos", R"({"site": "soundcloud", "query": "rain", "next": "2"})");
  ASSERT_EQ(sc["ok"], true) << sc.dump();
  EXPECT_EQ(sc["value"]["items"].size(), 20u);
  EXPECT_EQ(sc["value"]["items"][0]["kind"], "audio");
  EXPECT_EQ(sc["value"]["next"], "3");
  // Only the soundcloud search reaches the engine; youtube and dailymotion are answered by the
  // file server, so exactly one run is recorded.
  const auto runs = engine.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], Value::array({"--ignore-config", "--encoding", "utf-8", "--no-warnings", "--flat-playlist",
                                           "-J", "--cache-dir", (data / "cache").string(), "--playlist-items", "21-40",
                                           "scsearch40:rain"}));

  auto dm = program.invoke("search_videos", R"({"site": "dailymotion", "query": "x", "next": null})");
  ASSERT_EQ(dm["ok"], true) << dm.dump();
  EXPECT_EQ(dm["value"]["next"], "2");

  auto related = program.invoke("search_related", R"({"id": "abcDEF12345"})");
  ASSERT_EQ(related["ok"], true) << related.dump();
  EXPECT_EQ(related["value"]["items"].size(), 4u);
  // A short id is refused, while the 11-character id above is looked up.
  EXPECT_EQ(program.invoke("search_related", R"({"id": "abc"})")["error"], "Not a YouTube video.");

  // The spaces around the query are dropped, since the suggest route matches only q=lo.
  EXPECT_EQ(program.invoke("search_suggest", R"({"query": " lo "})")["value"], Value::array({"lo-fi", "lofi girl"}));
  EXPECT_EQ(program.invoke("quick_preview", R"({"url": "https://example.com/x"})")["value"], nullptr);
}

TEST_F(SearchProgramTest, SaysAQueryAndStopsListening) {
  // The sentence is written as a WAV file, and KIVO_VOICE_WAV makes it the microphone input.
  testing::make_spoken_wav(home / "query.wav", "play some relaxing piano music for studying tonight");
  ::setenv("KIVO_VOICE_WAV", (home / "query.wav").c_str(), 1);
  Program program(home.path());
  // The event stream is opened before any listening, so partial words from the first listen are
  // caught.
  EventStream events(program.base(), program.token());

  auto langs = program.invoke("voice_languages");
  ASSERT_EQ(langs["ok"], true) << langs.dump();
  EXPECT_EQ(langs["value"]["list"], Value::parse(R"x([{"name": "English (United States)", "tag": "en-US"}])x"));
  EXPECT_EQ(langs["value"]["system"], "en-US");

  // The recogniser reads the whole sentence first: on a loaded machine that takes a while.
  const auto recognising = std::chrono::seconds(180);
  auto heard = program.invoke("voice_listen", R"({"lang": null})", recognising);
  ASSERT_EQ(heard["ok"], true) << heard.dump();
  EXPECT_FALSE(heard["value"].get<std::string>().empty());
  // The lambda counts events named voice-partial among all those seen so far.
  auto partials = [](const std::vector<testing::StreamedEvent>& es) {
    return std::count_if(es.begin(), es.end(), [](const auto& e) { return e.name == "voice-partial"; });
  };
  EXPECT_TRUE(events.wait_for_events([&](const auto& es) { return partials(es) > 0; }, testing::kStateDeadline));

  // Stopped while the words are still coming: "canceled", and the page keeps the words heard.
  const auto before = partials(events.events());
  // invoke blocks until it gets an answer, so the second listen runs on its own thread while this
  // one sends the stop.
  auto listening = std::async(std::launch::async, [&] { return program.invoke("voice_listen", R"({"lang": "en-US"})", recognising); });
  ASSERT_TRUE(events.wait_for_events([&](const auto& es) { return partials(es) > before; }, testing::kStateDeadline));
  EXPECT_EQ(program.invoke("voice_stop")["value"], nullptr);
  // get() waits for the stopped listen to return its answer.
  EXPECT_EQ(listening.get()["error"], "canceled");
  EXPECT_EQ(program.invoke("voice_stop")["value"], nullptr) << "a stop with nothing running";

  // xx-XX is not in the language list above, and listening with it is refused.
  EXPECT_EQ(program.invoke("voice_listen", R"({"lang": "xx-XX"})")["error"],
            "Voice typing isn't installed for this language. Pick another one.");
}

}  // namespace
}  // namespace kivo
