// The line state machine: what each kind of output line does to a run's progress state.
#include "workers/progress_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace kivo::workers {
namespace {

using queue::Job;
using queue::JobStatus;

// A minimal job: only kind and format vary between tests, while the id and URL are fixed.
Job job_of(const std::string& kind, const std::string& format = "mp4") {
  Job j;
  j.id = "j";
  j.url = "https://media.example.com/v/1";
  j.kind = kind;
  j.format = format;
  return j;
}

// The state after a run of lines, and the effect each line returned, in feeding order.
struct Fed {
  ProgressState state;
  std::vector<LineEffect> effects;
};

// Feeds the lines one at a time through handle_line with the same job and branch; audio jobs get
// mp3 and all others mp4. start lets a test begin from a state it set up itself, such as a resumed
// run or a partly finished stream.
Fed feed(const std::vector<std::string>& lines, const std::string& kind = "video", Branch branch = Branch::engine,
         ProgressState start = initial_state(Branch::engine, 0)) {
  Fed fed{std::move(start), {}};
  const Job job = job_of(kind, kind == "audio" ? "mp3" : "mp4");
  for (const auto& line : lines) fed.effects.push_back(handle_line(fed.state, job, branch, line));
  return fed;
}

// Effects are compared by value: kNone has neither flag set, kMerge only the first, and kEmitNow
// both. In the cases below, format and stage changes give kMerge, while a phase change, a title or
// a postprocessor start gives kEmitNow.
constexpr LineEffect kNone{};
constexpr LineEffect kMerge{true, false};
constexpr LineEffect kEmitNow{true, true};

// Each case feeds its lines to a fresh state from feed's default, initial_state(Branch::engine,
// 0), and then checks the resulting state and effects.
TEST(ProgressStateTest, LineTable) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string kind = "video";
    std::function<void(const Fed&)> check;
  } cases[] = {
      {"two streams and their stage labels",
       {"[qtlfmt] 137+140|NA", "[qtl] downloading|100|1000|NA|10|5", "[qtl] finished|1000|1000|NA|NA|NA",
        "[qtl] downloading|10|100|NA|10|5"},
       "video",
       [](const Fed& f) {
         EXPECT_EQ(f.effects, (std::vector<LineEffect>{kMerge, kEmitNow, kMerge, kMerge}));
         EXPECT_EQ(f.state.streams, 2u);
         // With two streams, the second gets the audio label and counts 2/2; in the next case the
         // first stream is labelled Video stream · 1/2.
         EXPECT_EQ(f.state.stage, "Audio stream · 2/2");
       }},
      {"connecting, then the first stream",
       {"[qtlfmt] 137+140|NA", "[qtl] downloading|100|1000|NA|10|5"},
       "video",
       [](const Fed& f) { EXPECT_EQ(f.state.stage, "Video stream · 1/2"); }},
      {"first format line says connecting", {"[qtlfmt] 137+140|NA"}, "video",
       [](const Fed& f) { EXPECT_EQ(f.state.stage, "Connecting…"); }},
      {"a format line after the phase is set is not merged",
       {"[qtl] downloading|1|2|NA|NA|NA", "[qtlfmt] 22|500"},
       "video",
       [](const Fed& f) {
         // A format line that comes after the phase is set asks for nothing and leaves the
         // single-stream Downloading stage alone.
         EXPECT_EQ(f.effects.back(), kNone);
         EXPECT_EQ(f.state.stage, "Downloading");
         // It still records the announced size from its second field, 500.
         EXPECT_EQ(f.state.expected_size, 500u);
       }},
      {"audio is always one label", {"[qtlfmt] 137+140|NA", "[qtl] downloading|1|2|NA|NA|NA"}, "audio",
       [](const Fed& f) { EXPECT_EQ(f.state.stage, "Downloading audio"); }},
      {"a finished stream counts its largest size",
       {"[qtlfmt] 1+2|0", "[qtl] downloading|100|NA|NA|1|1", "[qtl] finished|80|NA|NA|NA|NA"},
       "video",
       [](const Fed& f) {
         // The download reached 100 and the finish line said 80, so finished_bytes keeps the
         // larger 100. The stream counts as finished, and the current counter goes back to 0 for
         // the next stream.
         EXPECT_EQ(f.state.finished_bytes, 100u);
         EXPECT_EQ(f.state.finished_streams, 1u);
         EXPECT_EQ(f.state.current_downloaded, 0u);
       }},
      {"estimate stands in for a missing total; eta and speed absent",
       {"[qtl] downloading|50|NA|200|NA|NA"},
       "video",
       [](const Fed& f) {
         // The total field is NA, so the estimate of 200 is used and 50 / 200 gives 25 %. With
         // speed and eta both NA, speed reads 0 and eta reads -1.
         EXPECT_EQ(f.state.total(), 200u);
         EXPECT_EQ(f.state.progress, 25.0);
         EXPECT_EQ(f.state.speed, 0.0);
         EXPECT_EQ(f.state.eta, -1);
       }},
      {"capped at 99.5 and never lowered",
       {"[qtl] downloading|150|100|NA|1|1", "[qtl] downloading|10|100|NA|1|1"},
       "video",
       [](const Fed& f) { EXPECT_EQ(f.state.progress, 99.5); }},
      {"a short progress line is ignored", {"[qtl] downloading|1|2"}, "video",
       [](const Fed& f) {
         // A line with fewer than six fields returns kNone and sets no phase.
         EXPECT_EQ(f.effects.back(), kNone);
         EXPECT_FALSE(f.state.phase);
       }},
      {"title NA keeps the title; a title emits at once", {"[qtltitle] NA"}, "video",
       [](const Fed& f) {
         // A title line emits at once even when it carries NA, and NA leaves the empty title as it
         // is.
         EXPECT_EQ(f.effects.back(), kEmitNow);
         EXPECT_EQ(f.state.title, "");
       }},
      {"thumbnail only as a web link, site and duration",
       {"[qtlthumb] NA", "[qtlsite] NA|12.5", "[qtlthumb] https://i.example.com/t.jpg", "[qtlsite] Example |NA"},
       "video",
       [](const Fed& f) {
         // None of these lines asks for a merge. NA thumbnails are dropped and only the web link
         // is kept, and the site keeps its trailing blank. The duration ends at 0, although an
         // earlier site line carried 12.5.
         EXPECT_EQ(f.effects, (std::vector<LineEffect>(4, kNone)));
         EXPECT_EQ(f.state.thumbnail, "https://i.example.com/t.jpg");
         EXPECT_EQ(f.state.site, "Example ");
         EXPECT_EQ(f.state.duration, 0.0);
       }},
      {"extraction lines read the video once",
       {"[info] abc: Downloading 1 format(s): 18", "[youtube] abc: Downloading webpage"},
       "video",
       [](const Fed& f) {
         // The [info] line returns kNone, while the extractor's line sets the reading stage and
         // asks for a merge. Only one of the two lines ends up among the recent lines.
         EXPECT_EQ(f.effects, (std::vector<LineEffect>{kNone, kMerge}));
         EXPECT_EQ(f.state.stage, "Reading the video…");
         EXPECT_EQ(f.state.recent.size(), 1u);
       }},
      {"error lines",
       {"ERROR: ERROR:  boom ", "12/13 08:00:00 [ERROR] CUID#7 errorCode=3 Resource not found errorCode=4 later"},
       "video",
       [](const Fed& f) {
         // The aria2c line sets the error to its first errorCode and the words after it, stopping
         // before the second errorCode.
         EXPECT_EQ(f.state.error, "aria2c: 3 Resource not found");
         // The raw first line stays in recent untrimmed, with both prefixes and its trailing
         // blank.
         EXPECT_EQ(f.state.recent.front(), "ERROR: ERROR:  boom ");
       }},
      // aria2c's own lines for a full disk: the last one names no space, and a path may hold words
      // ("image") that would read as another fault.
      {"a full disk",
       {"Exception: [AbstractDiskWriter.cc:453] errNum=28 errorCode=9 Failed to write into the file "
        "/home/u/images/.kivo-temp/j/big.bin, cause: No space left on device",
        "Exception: [AbstractCommand.cc:403] errorCode=9 URI=http://127.0.0.1:8080/big.bin",
        "-> [DownloadCommand.cc:124] errorCode=9 Write disk cache flush failure index=7"},
       "file",
       [](const Fed& f) { EXPECT_EQ(f.state.error, "aria2c: 9 No space left on the disk."); }},
      {"code 9 alone", {"errorCode=9"}, "file",
       [](const Fed& f) { EXPECT_EQ(f.state.error, "aria2c: 9 No space left on the disk."); }},
      // A server's refusal in the middle of a download, in aria2c's own lines.
      {"a refusal mid-download",
       {"Exception: [AbstractCommand.cc:351] errorCode=22 URI=http://127.0.0.1:8080/big.bin",
        "  -> [HttpSkipResponseCommand.cc:239] errorCode=22 The response status is not successful. status=403"},
       "file",
       [](const Fed& f) { EXPECT_EQ(f.state.error, "aria2c: 22 The server refused the download (HTTP 403 Forbidden)."); }},
      {"a refusal by a status without words",
       {"errorCode=22 The response status is not successful. status=500"}, "file",
       [](const Fed& f) { EXPECT_EQ(f.state.error, "aria2c: 22 The server refused the download (HTTP 500)."); }},
      {"code 22 without a status", {"errorCode=22 Something else"}, "file",
       [](const Fed& f) { EXPECT_EQ(f.state.error, "aria2c: 22 Something else"); }},
      {"another code that begins with 9", {"errorCode=99 Something else"}, "file",
       [](const Fed& f) { EXPECT_EQ(f.state.error, "aria2c: 99 Something else"); }},
      {"engine error", {"ERROR: boom"}, "video", [](const Fed& f) { EXPECT_EQ(f.state.error, "boom"); }},
      {"only touching prefixes go", {"ERROR:ERROR: boom"}, "video",
       [](const Fed& f) { EXPECT_EQ(f.state.error, "boom"); }},
      {"a blank ends the prefixes", {"ERROR: ERROR:  boom"}, "video",
       [](const Fed& f) { EXPECT_EQ(f.state.error, "ERROR:  boom"); }},
      {"the file line", {"[qtlfile]  /dl/.kivo-temp/j/Clip.mp4 "}, "video",
       [](const Fed& f) { EXPECT_EQ(f.state.file, "/dl/.kivo-temp/j/Clip.mp4"); }},
  };
  // The cases are independent, because feed builds a new state for each one.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.check(feed(tc.lines, tc.kind));
  }
}

TEST(ProgressStateTest, FinishedStreamsAddUp) {
  // The first stream of 100 bytes is done; no size was announced.
  ProgressState s = initial_state(Branch::engine, 0);
  // Two streams, the first finished at 100 bytes; the fed line then reports 25 of 50 for the
  // second.
  s.streams = 2;
  s.finished_streams = 1;
  s.finished_bytes = 100;
  auto f = feed({"[qtl] downloading|25|50|NA|1|1"}, "video", Branch::engine, s);
  // Downloaded is 100 + 25 = 125 and total is 100 + 50 = 150, so progress is 125 * 100 / 150,
  // about 83.3 %.
  EXPECT_NEAR(f.state.progress, 125.0 * 100 / 150, 1e-9);
  EXPECT_EQ(f.state.downloaded(), 125u);
  EXPECT_EQ(f.state.total(), 150u);
}

TEST(ProgressStateTest, RecentLinesKeepTheLastTwenty) {
  std::vector<std::string> lines;
  for (int i = 0; i < 25; ++i) lines.push_back("line " + std::to_string(i));
  auto f = feed(lines);
  ASSERT_EQ(f.state.recent.size(), 20u);
  EXPECT_EQ(f.state.recent.front(), "line 5");
  EXPECT_EQ(f.state.recent.back(), "line 24");
}

TEST(ProgressStateTest, PostprocessorStagesAndPhase) {
  struct Case {
    std::string name, stage;
  } cases[] = {
      {"Merger", "Merging video + audio"},    {"EmbedThumbnail", "Adding cover art"},
      {"Metadata", "Writing tags"},           {"EmbedSubtitle", "Adding subtitles"},
      {"VideoRemuxer", "Converting container"}, {"ExtractAudio", "Converting to mp3"},
      {"MoveFiles", "Finishing"},             {"FixupM3u8", "Fixing file"},
      {"FixupDuplicateMoov", "Fixing file"},  {"SponsorBlock", "Processing (SponsorBlock)"},
      {"", "Processing ()"},
  };
  // Each processor name is fed after a download line, first as finished and then as started. Only
  // started changes the phase and emits. Unknown or empty names are shown in parentheses. Speed
  // and eta are reset, although the download line had set them to 100 and 3.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto f = feed({"[qtl] downloading|5|10|NA|100|3", "[qtlpp] finished|" + tc.name, "[qtlpp] started|" + tc.name},
                  "audio");
    EXPECT_EQ(f.effects[1], kNone);
    EXPECT_EQ(f.effects[2], kEmitNow);
    EXPECT_EQ(f.state.phase, JobStatus::processing);
    EXPECT_EQ(f.state.stage, tc.stage);
    EXPECT_EQ(f.state.speed, 0.0);
    EXPECT_EQ(f.state.eta, -1);
  }
  // A download line after postprocessing returns the phase to running and emits, like any other
  // phase change.
  auto back = feed({"[qtlpp] started|Merger", "[qtl] downloading|5|10|NA|100|3"});
  EXPECT_EQ(back.effects[1], kEmitNow) << "a download line after postprocessing is a phase change too";
  EXPECT_EQ(back.state.phase, JobStatus::running);
  // The title is made a file name before the download begins: the job is not processing then.
  auto naming = feed({"[qtlpp] started|MetadataParser", "[qtlpp] finished|MetadataParser"});
  // MetadataParser lines change nothing: no effect, no phase and no progress.
  EXPECT_EQ(naming.effects, (std::vector<LineEffect>{kNone, kNone}));
  EXPECT_EQ(naming.state.phase, std::nullopt);
  EXPECT_EQ(naming.state.progress, 0.0);
}

TEST(ProgressStateTest, TheTransferIsOverWhenThePostprocessingBegins) {
  // With turbo the engine's aria2c leaves its last readout and no finished line; without it a
  // finished line comes first. Either way the bar stands at 99.5 through the postprocessing.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    double progress;
    std::uint64_t downloaded, total;
  } cases[] = {
      {"aria2c's last readout", {"[qtlfmt] mp4|NA", "[#a 9MiB/10MiB(90%) CN:2 DL:1MiB ETA:1s]", "[qtlpp] started|VideoRemuxer"},
       99.5, 10 << 20, 10 << 20},
      {"a finished line",
       {"[qtlfmt] mp4|NA", "[qtl] downloading|50|100|NA|1|1", "[qtl] finished|100|100|NA|NA|NA",
        "[qtlpp] started|VideoRemuxer"},
       99.5, 100, 100},
      {"an announced size above what came",
       {"[qtlfmt] 1+2|1000", "[qtl] finished|400|400|NA|NA|NA", "[qtl] downloading|100|200|NA|1|1",
        "[qtl] finished|200|200|NA|NA|NA", "[qtlpp] started|Merger"},
       99.5, 600, 1000},
      {"postprocessing before any download", {"[qtlfmt] mp4|NA", "[qtlpp] started|SponsorBlock"}, 0, 0, 0},
  };
  // In the first case the last readout said 9 of 10 MiB, yet downloaded must reach the full 10
  // MiB. In the third, streams of 400 and 200 give 600 downloaded, while total stays at the
  // announced 1000. In the last, nothing was transferred, so the bar and both sizes stay at 0.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto f = feed(tc.lines);
    EXPECT_EQ(f.state.phase, JobStatus::processing);
    EXPECT_EQ(f.state.progress, tc.progress);
    EXPECT_EQ(f.state.downloaded(), tc.downloaded);
    EXPECT_EQ(f.state.total(), tc.total);
  }
}

TEST(ProgressStateTest, AResumedRunStartsWhereTheJobStopped) {
  // The job stood at 54 % when it was paused; the bar stays there until the transfer knows its
  // size, and then shows what the part really holds.
  constexpr double kPausedAt = 54;
  struct Case {
    const char* name;
    Branch branch;
    std::uint64_t expected_size;
    std::vector<std::string> lines;
    double progress;
  } cases[] = {
      {"no size yet", Branch::hosted_file, 20 << 20, {"[#a 0B/0B CN:1 DL:0B]"}, kPausedAt},
      {"the part kept", Branch::hosted_file, 20 << 20, {"[#a 0B/0B CN:1 DL:0B]", "[#a 11MiB/20MiB(55%) CN:1 DL:1MiB]"},
       55},
      {"the part lost", Branch::hosted_file, 20 << 20, {"[#a 1MiB/20MiB(5%) CN:1 DL:1MiB]"}, 5},
      {"a torrent finding peers", Branch::torrent, 0, {"[#a 0B/0B CN:0 DL:0B]"}, kPausedAt},
      {"a torrent's content", Branch::torrent, 0, {"[#a 0B/0B CN:0 DL:0B]", "[#a 12MiB/20MiB(60%) CN:1 DL:1MiB]"},
       60},
      {"the engine connecting", Branch::engine, 0, {"[qtlfmt] 22|NA"}, kPausedAt},
      {"the engine's part", Branch::engine, 0, {"[qtlfmt] 22|NA", "[qtl] downloading|60|100|NA|1|1"}, 60},
  };
  // 11 of 20 MiB gives 55 %, just above the paused 54. 1 of 20 gives 5 %, below it, so a lost part
  // lowers the bar to what the part holds. 0B/0B readouts and the engine's format line leave the
  // paused value.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string kind = tc.branch == Branch::torrent ? "torrent" : tc.branch == Branch::engine ? "video" : "file";
    // The third argument to initial_state is the paused progress the run starts from.
    auto f = feed(tc.lines, kind, tc.branch, initial_state(tc.branch, tc.expected_size, kPausedAt));
    EXPECT_DOUBLE_EQ(f.state.progress, tc.progress);
  }
  // A paused value of 100 is cut to 99.5.
  EXPECT_EQ(initial_state(Branch::engine, 0, 100).progress, 99.5) << "never past 99.5 before the end";
}

TEST(ProgressStateTest, Aria2cReadout) {
  // 12 MiB is 12 × 1048576 = 12582912 bytes and 140 MiB is 146800640 bytes; DL is 3.2 MiB per
  // second, and 1m36s is 96 seconds.
  EXPECT_EQ(parse_readout("[#2089b0 12MiB/140MiB(8%) CN:16 DL:3.2MiB ETA:1m36s]"),
            (Readout{12582912, 146800640, 3.2 * 1048576, 96}));
  // Without ETA, eta reads -1, and a zero speed reads 0.
  EXPECT_EQ(parse_readout("[#2089b0 0B/0B CN:0 DL:0B]"), (Readout{0, 0, 0, -1}));
  EXPECT_EQ(parse_readout("[#2089b0 12MiB/?? CN:1]"), (Readout{12582912, 0, 0, -1}));
  // Refused are: no closing bracket, no slash, decimal MB units, and nothing after the id.
  for (const char* refused : {"[#2089b0 12MiB/140MiB(8%) CN:16 DL:3.2MiB ETA:1m36s", "[#2089b0 12MiB(8%) CN:16]",
                              "[#2089b0 12MB/140MB CN:16]", "[#2089b0]"})
    EXPECT_FALSE(parse_readout(refused)) << refused;

  // handle_line does not take the unterminated readout as progress either.
  auto f = feed({"[#2089b0 12MiB/140MiB(8%) CN:16 DL:3.2MiB ETA:1m36s"});
  EXPECT_EQ(f.effects.back(), kNone);
  EXPECT_FALSE(f.state.phase);

  struct Eta {
    const char* text;
    std::int64_t seconds;
  } etas[] = {{"1m36s", 96}, {"2h", 7200}, {"1h2m3s", 3723}, {"", 0}, {"m", -1}, {"1x", -1}, {"5m30", 300}};
  // The units h, m and s add up, so 1h2m3s is 3600 + 120 + 3 = 3723. An empty text gives 0, and a
  // unit without a number or an unknown unit gives -1. Trailing digits without a unit are dropped,
  // so 5m30 is 300.
  for (const auto& e : etas) EXPECT_EQ(parse_readout_eta(e.text), e.seconds) << e.text;
}

TEST(ProgressStateTest, TorrentReadoutRestartsOnANewTotalAndWaitsForPeers) {
  // A torrent with no connection and no size reads as looking for peers, and that emits at once.
  auto f = feed({"[#a 0B/0B CN:0 DL:0B]"}, "torrent", Branch::torrent, initial_state(Branch::torrent, 0));
  EXPECT_EQ(f.state.stage, "Finding peers…");
  EXPECT_EQ(f.effects.back(), kEmitNow);

  // The first readout, 16 of 16 KiB, is capped at 99.5. The new total of 100 MiB restarts the bar
  // at the content's 1 %. The last readout, 0 of 100 MiB with no connection, brings back the peers
  // stage, but the bar stays at 1.
  f = feed({"[#a 16KiB/16KiB CN:1 DL:4KiB]", "[#a 1MiB/100MiB(1%) CN:9 DL:1MiB ETA:1m39s]", "[#a 0B/100MiB CN:0 DL:0B]"},
           "torrent", Branch::torrent, initial_state(Branch::torrent, 0));
  EXPECT_EQ(f.state.progress, 1.0) << "the metadata's 99.5 gave way to the content's own percentage";
  EXPECT_EQ(f.state.stage, "Finding peers…");

  // The same readouts on a hosted file do not restart, so 99.5 stays and the stage is plain
  // Downloading.
  f = feed({"[#a 16KiB/16KiB CN:1 DL:4KiB]", "[#a 1MiB/100MiB(1%) CN:9 DL:1MiB ETA:1m39s]"}, "file",
           Branch::hosted_file, initial_state(Branch::hosted_file, 0));
  EXPECT_EQ(f.state.progress, 99.5) << "only torrents restart";
  EXPECT_EQ(f.state.stage, "Downloading");
}

TEST(ProgressStateTest, MergeFillsOnlyWhatTheJobLacks) {
  // A state with every field set, merged into a job that has only some of them.
  ProgressState s = initial_state(Branch::engine, 0);
  s.title = "Engine title";
  s.thumbnail = "https://i.example.com/t.jpg";
  s.site = "Example";
  s.duration = 61;
  s.phase = JobStatus::processing;
  s.stage = "Writing tags";
  s.finished_bytes = 100;
  s.current_downloaded = 20;
  s.current_total = 50;
  s.expected_size = 400;
  s.progress = 30;
  s.speed = 1.5;
  s.eta = 7;

  Job j = job_of("video");
  // A title equal to the URL counts as missing, so the engine's title replaces it. The job's own
  // site is kept, and a zero duration is filled with 61.
  j.title = j.url;
  j.site = "Own site";
  j.duration = 0;
  merge_state(j, s);
  EXPECT_EQ(j.title, "Engine title");
  EXPECT_EQ(j.thumbnail, s.thumbnail);
  EXPECT_EQ(j.site, "Own site");
  EXPECT_EQ(j.duration, 61);
  EXPECT_EQ(j.status, JobStatus::processing);
  EXPECT_EQ(j.stage, "Writing tags");
  // downloaded is finished_bytes plus current_downloaded, 100 + 20 = 120. total is the announced
  // 400, not 100 + 50 = 150.
  EXPECT_EQ(j.downloaded, 120u);
  EXPECT_EQ(j.total, 400u);
  EXPECT_EQ(j.progress, 30);
  EXPECT_EQ(j.speed, 1.5);
  EXPECT_EQ(j.eta, 7);

  // A second merge with a title chosen by the user, an empty stage and no phase; none of them may
  // overwrite the job.
  j.title = "Chosen by the user";
  s.stage.clear();
  s.phase.reset();
  merge_state(j, s);
  EXPECT_EQ(j.title, "Chosen by the user");
  EXPECT_EQ(j.stage, "Writing tags");
  EXPECT_EQ(j.status, JobStatus::processing);
}

}  // namespace
}  // namespace kivo::workers
