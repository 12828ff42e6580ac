// Conversion presets, output names, creating a conversion job and convert.log.
#include "convert/conversion_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "convert/convert_log.h"
#include "convert/presets.h"
#include "json/parse.h"
#include "support/worker_harness.h"

namespace kivo::convert {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Pins the count and order of the preset table and each preset's extension, suffix and audio-only
// flag.
TEST(ConversionPresets, TheFifteenInOrder) {
  struct Row {
    std::string_view id, extension, suffix;
    bool audio_only;
  };
  const std::vector<Row> expected = {
      {"mp4", "mp4", "", false},           {"mp4_720", "mp4", " (720p)", false},
      {"mp4_480", "mp4", " (480p)", false}, {"small16", "mp4", " (16 MB)", false},
      {"small100", "mp4", " (100 MB)", false}, {"gif", "gif", "", false},
      {"3gp", "3gp", "", false},           {"avi", "avi", "", false},
      {"mkv", "mkv", "", false},           {"mp3_320", "mp3", "", true},
      {"mp3_192", "mp3", " (192k)", true}, {"mp3_128", "mp3", " (128k)", true},
      {"m4a", "m4a", "", true},            {"wav", "wav", "", true},
      {"flac", "flac", "", true},
  };
  const auto presets = conversion_presets();
  ASSERT_EQ(presets.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(presets[i].id, expected[i].id);
    EXPECT_EQ(presets[i].extension, expected[i].extension) << expected[i].id;
    EXPECT_EQ(presets[i].suffix, expected[i].suffix) << expected[i].id;
    EXPECT_EQ(presets[i].audio_only, expected[i].audio_only) << expected[i].id;
    // find_preset must return the address of the very element conversion_presets exposes, not a
    // copy of it.
    EXPECT_EQ(find_preset(expected[i].id), &presets[i]);
  }
  // Lookup is exact: a different case, a trailing space, the empty id and near names such as "mp3"
  // all give nullptr.
  for (auto id : {"MP4", "mp4 ", "", "mp3", "webm"}) EXPECT_EQ(find_preset(id), nullptr) << id;
}

TEST(ConversionPresets, OutputNames) {
  struct Case {
    std::string source, preset, expected;
  };
  // A preset's own suffix follows the stem. An empty suffix becomes " (converted)" only when the
  // new extension equals the source's, compared without case, so the name differs from the source.
  // Characters such as ":" and "?" become "_", and a stem of invalid bytes becomes "converted".
  // The 230-character stem is cut to 189, so 189 + 7 for " (480p)" + 4 for ".mp4" = 200
  // characters. The 163-character name is left whole.
  const std::vector<Case> cases = {
      {"/v/clip.mp4", "mp4", "clip (converted).mp4"},
      {"/v/clip.MP4", "mp4_720", "clip (720p).mp4"},
      {"/v/clip.MP4", "mp4", "clip (converted).mp4"},
      {"/v/video.mkv", "mp4", "video.mp4"},
      {"/v/song.mp3", "mp3_192", "song (192k).mp3"},
      {"/v/song.mp3", "mp3_320", "song (converted).mp3"},
      {"/v/song", "flac", "song.flac"},
      {"/v/a:b?.webm", "gif", "a_b_.gif"},
      {"/v/\xff\xfe.mkv", "mkv", "converted (converted).mkv"},
      {"/v/\xff\xfe.avi", "mp4", "converted.mp4"},
      {"/v/" + std::string(230, 'x') + ".mkv", "mp4_480", std::string(189, 'x') + " (480p).mp4"},
      {"/v/" + std::string(150, 'x') + ".mkv", "small100", std::string(150, 'x') + " (100 MB).mp4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(output_file_name(c.source, *find_preset(c.preset)), c.expected) << c.source << " " << c.preset;
}

// A name in a script of several bytes a character reaches the file system's 255 bytes long before
// the cap in characters; only the stem is shortened, on a character boundary.
TEST(ConversionPresets, LongNamesFitInAFileName) {
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string kanji = "\xE6\x98\xA0";       // 3 bytes
  const std::string clapper = "\xF0\x9F\x8E\xAC";  // 4 bytes
  struct Case {
    std::string source, preset, label, expected;
  };
  // Each name is kept to 248 bytes so that " (9999)" still fits in 255. For example, 77 three-byte
  // pieces are 231 bytes plus 16 for " (converted).mp4" makes 247, whereas 78 pieces would make
  // 250. Sixty-one four-byte pieces plus ".mkv" give exactly 248. The last case is cut by the
  // 200-character cap instead: 170 + 12 + 14 + 4.
  const std::vector<Case> cases = {
      {"/v/" + repeat(kanji, 80) + ".mp4", "mp4", "", repeat(kanji, 77) + " (converted).mp4"},
      {"/v/" + repeat(kanji, 80) + ".mp4", "mp3_192", "", repeat(kanji, 79) + " (192k).mp3"},
      {"/v/" + repeat(kanji, 80) + ".mp4", "mp4_720", "1m20s-2m45s", repeat(kanji, 74) + " (720p) (1m20s-2m45s).mp4"},
      {"/v/" + repeat(clapper, 70) + ".webm", "mkv", "", repeat(clapper, 61) + ".mkv"},
      {"/v/" + repeat(kanji, 60) + ".mp4", "gif", "0m01s-0m10s", repeat(kanji, 60) + " (0m01s-0m10s).gif"},
      {"/v/" + std::string(195, 'x') + ".mp4", "mp4", "0m01s-0m10s", std::string(170, 'x') + " (converted) (0m01s-0m10s).mp4"},
  };
  for (const auto& c : cases) {
    const std::string name = output_file_name(c.source, *find_preset(c.preset), c.label);
    EXPECT_EQ(name, c.expected) << c.preset;
    // The name plus the longest numbered suffix must still fit the file system's 255-byte limit.
    EXPECT_LE(name.size() + std::string_view(" (9999)").size(), 255u) << "room for the number of a taken name";
  }
}

TEST(ConversionPresets, JobFields) {
  ConversionRequest request{"/media/clip.mp4", "mp4", std::string("https://img/t.jpg"), 165.5, std::string("80-165")};
  const queue::Job j = conversion_job(request, "abc001", 1'700'000'000'000);
  EXPECT_EQ(j.id, "abc001");
  EXPECT_EQ(j.url, "/media/clip.mp4");
  EXPECT_EQ(j.sourceFile, "/media/clip.mp4");
  // Section "80-165" is labelled in minutes and seconds, with 80 s as 1m20s and 165 s as 2m45s. It
  // is stored as seconds with three decimals.
  EXPECT_EQ(j.title, "clip (converted) (1m20s-2m45s).mp4");
  EXPECT_EQ(j.fileName, j.title);
  EXPECT_EQ(j.thumbnail, "https://img/t.jpg");
  EXPECT_EQ(j.site, "Converter");
  EXPECT_EQ(j.duration, 165.5);
  EXPECT_EQ(j.kind, "convert");
  EXPECT_EQ(j.quality, "");
  EXPECT_EQ(j.format, "mp4");
  EXPECT_EQ(j.dir, "/media");
  EXPECT_EQ(j.section, "80.000-165.000");
  EXPECT_EQ(j.status, queue::JobStatus::queued);
  EXPECT_EQ(j.progress, 0.0);
  EXPECT_EQ(j.eta, -1);
  EXPECT_EQ(j.created, 1'700'000'000'000);
  EXPECT_EQ(j.convLevel, 0);
  EXPECT_FALSE(j.autoDir);

  struct Case {
    std::string section, name, stored;
  };
  // 3725 s reads 1h02m05s, and both 3730.5 and 0.5 round up in the label, to 1h02m11s and 0m01s.
  // Spaces around the numbers are ignored. The 0.1-second section "5-5.1" and unreadable text
  // leave neither a label nor a stored section.
  const std::vector<Case> sections = {
      {"3725-3730.5", "clip (converted) (1h02m05s-1h02m11s).mp4", "3725.000-3730.500"},
      {"5-5.1", "clip (converted).mp4", ""},
      {"abc", "clip (converted).mp4", ""},
      {" 0.5 - 10 ", "clip (converted) (0m01s-0m10s).mp4", "0.500-10.000"},
  };
  for (const auto& c : sections) {
    request.section = c.section;
    const auto job = conversion_job(request, "x", 0);
    EXPECT_EQ(job.fileName, c.name) << c.section;
    EXPECT_EQ(job.section, c.stored) << c.section;
  }
  request.source = "clip.mp4";
  // A source without a folder part gives an empty dir.
  EXPECT_EQ(conversion_job(request, "x", 0).dir, "");
}

// WorkerHarness provides the dir, manager, shell, job_events and started used by these tests.
class CreateConversionJob : public ::testing::Test, public testing::WorkerHarness {};

TEST_F(CreateConversionJob, ChecksComeInOrderAndChangeNothingOnFailure) {
  const fs::path clip = dir / "clip.mp4";
  write_file(clip, "not really a video");
  // A named pipe exists but is not a regular file, so it must be refused like a missing file or a
  // folder.
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  struct Case {
    std::string source, preset, error;
  };
  // The cases fix the order of the checks. An unknown preset is reported even for a relative path
  // or a missing file. A relative, tilde or empty path is reported before anything about the file
  // itself.
  const std::vector<Case> cases = {
      {(dir / "missing.mp4").string(), "webm", "Unknown format."},
      {clip.string(), "MP4", "Unknown format."},
      {"Media/clip.mp4", "webm", "Unknown format."},
      {"Media/clip.mp4", "mp4", std::string(kNotAFullPath)},
      {"~/clip.mp4", "mp4", std::string(kNotAFullPath)},
      {"", "mp4", std::string(kNotAFullPath)},
      {(dir / "missing.mp4").string(), "mp4", "The file was moved or deleted."},
      {dir.path().string(), "mp4", "The file was moved or deleted."},
      {(dir / "pipe.mp4").string(), "mp4", "The file was moved or deleted."},
  };
  for (const auto& c : cases) {
    auto id = create_conversion_job(*manager, ConversionRequest{c.source, c.preset, std::nullopt, 0, std::nullopt});
    ASSERT_FALSE(id.has_value()) << c.source;
    EXPECT_EQ(id.error(), c.error) << c.source << " " << c.preset;
  }
  // No failure may leave a job, a job event or a saved jobs.json behind.
  EXPECT_TRUE(queue::jobs_snapshot(*manager).empty());
  EXPECT_TRUE(shell->events_named("job").empty());
  EXPECT_FALSE(fs::exists(dir / "jobs.json"));
}

TEST_F(CreateConversionJob, AppendsEmitsSavesAndPumps) {
  const fs::path clip = dir / "clip.mp4";
  write_file(clip, "x");
  ConversionRequest request{clip.string(), "mp4", std::nullopt, 0, std::nullopt};
  // The same request twice succeeds both times, with distinct ids.
  auto first = create_conversion_job(*manager, request);
  auto second = create_conversion_job(*manager, request);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);

  const auto jobs = queue::jobs_snapshot(*manager);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, *first);
  EXPECT_EQ(jobs[0].fileName, "clip (converted).mp4");
  EXPECT_EQ(jobs[1].fileName, jobs[0].fileName);  // the finishing step gives the second its own name
  EXPECT_EQ(jobs[0].dir, dir.path().string());
  EXPECT_EQ(jobs[0].thumbnail, "");

  auto events = job_events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].id, *first);
  EXPECT_EQ(events[0].status, queue::JobStatus::queued);
  // flush_jobs writes jobs.json at once, so the save can be read back here without waiting.
  queue::flush_jobs(*manager);
  auto saved = json::parse_strict(read_file(dir / "jobs.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 2u);
  // The pump started both (the limit is 3), each on a thread of its own.
  ASSERT_TRUE(testing::eventually([&] { return started().size() == 2; }));
  // Joining the two kinds checks both without depending on which job started first.
  EXPECT_EQ(started()[0].kind + started()[1].kind, "convertconvert");
}

TEST(ConvertLog, AppendsLinesAndStartsAfreshPastTheLimit) {
  testing::TempDir dir;
  const fs::path log = dir / "convert.log";
  // Each line is the Unix time in seconds, a space, the text and a newline.
  append_convert_log(dir.path(), "level 1 (mf) failed: a | b");
  const std::string first = read_file(log);
  ASSERT_TRUE(first.ends_with(" level 1 (mf) failed: a | b\n")) << first;
  const auto seconds = std::stoll(first.substr(0, first.find(' ')));
  EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(std::time(nullptr)), 5);

  // A log exactly at kConvertLogLimit is still appended to. It grows by one line: the first line's
  // length, with the 26-character message swapped for the 4 characters of "kept".
  write_file(log, std::string(kConvertLogLimit, 'x'));
  append_convert_log(dir.path(), "kept");
  EXPECT_EQ(fs::file_size(log), kConvertLogLimit + first.size() - std::string("level 1 (mf) failed: a | b").size() + 4);

  // One byte over the limit, the file starts afresh and holds only the new line, under 40 bytes.
  write_file(log, std::string(kConvertLogLimit + 1, 'x'));
  append_convert_log(dir.path(), "fresh");
  EXPECT_TRUE(read_file(log).ends_with(" fresh\n"));
  EXPECT_LT(fs::file_size(log), 40u);

  append_convert_log(dir / "missing-folder", "nowhere");  // never fails
}

TEST(ConvertLog, ConcurrentWritersKeepWholeLines) {
  testing::TempDir dir;
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      // Eight threads each append 50 lines of over 200 bytes. Every line read back must end in the
      // 200 'y's, so no two writes may mix inside a line.
      for (int i = 0; i < 50; ++i) append_convert_log(dir.path(), "writer " + std::to_string(t) + std::string(200, 'y'));
    });
  for (auto& w : writers) w.join();
  std::istringstream in(read_file(dir / "convert.log"));
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines)
    EXPECT_TRUE(line.ends_with(std::string(200, 'y'))) << line.substr(0, 40);
  EXPECT_GT(lines, 0);
}

}  // namespace
}  // namespace kivo::convert
