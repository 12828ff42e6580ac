// The analysis result objects built from the engine's JSON dump.
#include "workers/analysis_results.h"

#include <gtest/gtest.h>

namespace kivo::workers {
namespace {

using json::Value;

// Settings that differ only in the H.264 preference, which decides ties inside a height group.
settings::Settings prefer_h264(bool on) {
  settings::Settings s;
  s.preferH264 = on;
  return s;
}

// Each value feeds a rule. "NA" as uploader yields the channel, and the empty extractor_key falls
// back to extractor. The last thumbnail with a url wins. "tall" is portrait and joins the 1080
// group. "frac" has a non-integer height and "sb0" has neither codec, so neither gives a quality.
const Value kClip = Value::parse(R"({
  "title": "Clip", "uploader": "NA", "channel": "Chan", "extractor_key": "", "extractor": "generic",
  "thumbnails": [{"url": "A"}, {"url": "B"}, {"no_url": 1}],
  "duration": 60, "is_live": false, "webpage_url": "https://site.test/watch?v=1",
  "formats": [
    {"format_id": "140", "vcodec": "none", "acodec": "mp4a.40.2", "protocol": "https", "filesize": 1000, "abr": 128},
    {"format_id": "140-drc", "vcodec": "none", "acodec": "mp4a.40.2", "protocol": "https", "filesize": 2000, "abr": 128},
    {"format_id": "251", "vcodec": "none", "acodec": "opus", "protocol": "https", "filesize": 5000, "abr": 160},
    {"format_id": "v720a", "vcodec": "avc1.64001F", "acodec": "none", "protocol": "https", "height": 720, "width": 1280, "fps": 30, "filesize": 10000},
    {"format_id": "v720b", "vcodec": "vp9", "acodec": "none", "protocol": "https", "height": 720, "width": 1280, "fps": 60, "filesize": 20000},
    {"format_id": "tall", "vcodec": "vp9", "acodec": "opus", "protocol": "m3u8_native", "height": 1920, "width": 1080, "fps": 29.97, "tbr": 1000},
    {"format_id": "frac", "vcodec": "avc1", "height": 480.0, "filesize": 1},
    {"format_id": "sb0", "vcodec": "none", "acodec": "none", "height": 90}
  ],
  "subtitles": {"en": [], "live_chat": [], "de": []}
})");

TEST(AnalysisResultsTest, SingleResultHasExactlyItsShape) {
  const std::string link = "https://site.test/watch?v=1&list=PL1";
  // The 720 group uses v720a, the H.264 one: 10000 plus 1000 of audio gives 11000. The combined
  // "tall" format gets no audio added: 1000 kbit/s × 60 s / 8 = 7,500,000. inPlaylist comes from
  // list= in the link, url from webpage_url, and subtitles are sorted with live_chat dropped.
  EXPECT_EQ(single_result(kClip, link, prefer_h264(true)).dump(),
            R"({"audioSize":1000,"duration":60.0,"inPlaylist":true,"isLive":false,)"
            R"("originalUrl":"https://site.test/watch?v=1&list=PL1",)"
            R"("qualities":[{"fps":29.97,"height":1080,"size":7500000},{"fps":60.0,"height":720,"size":11000}],)"
            R"("site":"generic","subtitles":["de","en"],"thumbnail":"B","title":"Clip","type":"single",)"
            R"("uploader":"Chan","url":"https://site.test/watch?v=1"})");
  // Without the H.264 preference the 60 fps format wins its group.
  EXPECT_EQ(single_result(kClip, link, prefer_h264(false))["qualities"][1]["size"], 21000);

  // A webpage_url that is not a link falls back to the link given. Every other missing field
  // becomes empty, zero or false, while isLive is still read.
  const Value bare = single_result(Value::parse(R"({"webpage_url": "not a link", "is_live": true})"), "https://a.test/v",
                                   prefer_h264(true));
  EXPECT_EQ(bare.dump(),
            R"({"audioSize":0,"duration":0.0,"inPlaylist":false,"isLive":true,"originalUrl":"https://a.test/v",)"
            R"("qualities":[],"site":"","subtitles":[],"thumbnail":"","title":"","type":"single","uploader":"",)"
            R"("url":"https://a.test/v"})");
}

TEST(AnalysisResultsTest, PlaylistAndFileResultsHaveExactlyTheirShapes) {
  // The null entry is skipped. An empty or "NA" title is replaced by the id. A url that is not a
  // web link is replaced by webpage_url, or the entry is dropped when there is none. ie_key
  // YoutubeTab or _type playlist marks an entry as a list.
  const Value list = Value::parse(R"({
    "_type": "playlist", "title": "PL", "uploader": "", "channel": "", "extractor_key": "YoutubeTab", "thumbnail": "T",
    "entries": [null,
      {"url": "https://v.test/1", "title": "", "id": "id1", "duration": 12.5, "thumbnails": [{"url": "X"}]},
      {"url": "notweb", "webpage_url": "https://v.test/2", "title": "Two", "ie_key": "YoutubeTab"},
      {"url": "nope", "title": "dropped"},
      {"url": "https://v.test/3", "title": "NA", "id": "c3", "_type": "playlist"}]})");
  // site comes from extractor_key, and url is the link passed in, not the dump's.
  EXPECT_EQ(playlist_result(list, "https://v.test/list").dump(),
            R"({"entries":[)"
            R"({"duration":12.5,"isList":false,"thumbnail":"X","title":"id1","url":"https://v.test/1"},)"
            R"({"duration":0.0,"isList":true,"thumbnail":"","title":"Two","url":"https://v.test/2"},)"
            R"({"duration":0.0,"isList":true,"thumbnail":"","title":"c3","url":"https://v.test/3"}],)"
            R"("site":"YoutubeTab","thumbnail":"T","title":"PL","type":"playlist","uploader":"","url":"https://v.test/list"})");

  // file_summary reports the link given, not the resolved cdn url. ext is the last extension of
  // the name in upper case, and referer does not appear.
  const ResolvedFile file{.url = "https://cdn.test/x.tar.gz", .name = "x.tar.gz", .mime = "application/gzip",
                          .host = "h.test", .referer = "", .size = 42, .resumable = true};
  EXPECT_EQ(file_summary("https://h.test/share", file).dump(),
            R"({"ext":"GZ","host":"h.test","mime":"application/gzip","name":"x.tar.gz","resumable":true,"size":42,)"
            R"("type":"file","url":"https://h.test/share"})");
}

TEST(AnalysisResultsTest, QualityGroupsAndTies) {
  // Ten heights give the nine largest, largest first; portrait and landscape share a group.
  Value formats = Value::array();
  // Height 100 is the smallest of ten and falls out, since only nine groups are kept.
  for (int h : {144, 240, 360, 480, 720, 1080, 1440, 2160, 4320, 100})
    formats.push_back({{"vcodec", "vp9"}, {"acodec", "opus"}, {"height", h}, {"filesize", h}});
  // 1920 tall by 1080 wide ranks as 1080, level with the landscape 1080, which came first and is
  // kept with size 1080.
  formats.push_back({{"vcodec", "vp9"}, {"acodec", "opus"}, {"height", 1920}, {"width", 1080}, {"filesize", 7}});
  auto q = single_result({{"formats", formats}}, "https://a.test/", prefer_h264(true))["qualities"];
  ASSERT_EQ(q.size(), 9u);
  EXPECT_EQ(q[0]["height"], 4320);
  EXPECT_EQ(q[8]["height"], 144);
  EXPECT_EQ(q[3]["height"], 1080);
  EXPECT_EQ(q[3]["size"], 1080) << "on equal ranks the earlier format stays";

  // Audio ties go to the later format.
  const Value audio = Value::parse(R"([
    {"format_id": "a", "vcodec": "none", "acodec": "mp4a", "protocol": "https", "filesize": 10, "abr": 128},
    {"format_id": "b", "vcodec": "none", "acodec": "mp4a", "protocol": "https", "filesize": 20, "tbr": 128.9}])");
  // b's tbr of 128.9 ranks level with a's abr of 128, so b, the later one, is chosen.
  ASSERT_NE(best_audio_format(audio), nullptr);
  EXPECT_EQ((*best_audio_format(audio))["format_id"], "b");
  // A format with neither codec is not audio, which leaves no best audio.
  EXPECT_EQ(best_audio_format(Value::parse(R"([{"vcodec": "none", "acodec": "none"}])")), nullptr);
}

TEST(AnalysisResultsTest, SizeEstimates) {
  const Value video_only = Value::parse(R"({"vcodec": "avc1", "acodec": "none", "height": 720, "tbr": 1000})");
  // 1000 kbit/s × 60 s / 8 = 7,500,000 bytes.
  EXPECT_EQ(estimate_size(video_only, 60), 7'500'000u);
  // With no duration, a bitrate cannot give a size.
  EXPECT_EQ(estimate_size(video_only, 0), 0u);
  // filesize_approx is chosen over filesize and the bitrate estimate, and 9.7 is rounded down to
  // 9.
  EXPECT_EQ(estimate_size(Value::parse(R"({"filesize": 5, "filesize_approx": 9.7, "tbr": 1000})"), 60), 9u);
  // Too large a size is held at the largest 64-bit value.
  EXPECT_EQ(estimate_size(Value::parse(R"({"filesize": 1e30})"), 0), UINT64_MAX);
  // Negative sizes and bitrates give 0.
  EXPECT_EQ(estimate_size(Value::parse(R"({"filesize": -5, "tbr": -1})"), 60), 0u);

  const Value info = {{"duration", 60},
                      {"formats", Value::array({video_only, Value::parse(R"({"vcodec": "none", "acodec": "mp4a", "filesize": 500})")})}};
  // The video-only estimate of 7,500,000 plus the 500-byte audio format.
  EXPECT_EQ(single_result(info, "https://a.test/", prefer_h264(true))["qualities"][0]["size"], 7'500'500);
  const Value no_duration = {{"formats", info["formats"]}};
  EXPECT_EQ(single_result(no_duration, "https://a.test/", prefer_h264(true))["qualities"][0]["size"], 0)
      << "an unknown size gets no audio added";
}

// "NA" counts as no uploader, so the channel is used.
TEST(AnalysisResultsTest, SmallReaders) {
  EXPECT_EQ(uploader_or_channel("NA", "Chan"), "Chan");
  EXPECT_EQ(uploader_or_channel("", ""), "");
  EXPECT_EQ(uploader_or_channel("Up", "Chan"), "Up");
  // An empty thumbnail field falls back to the last entry of thumbnails.
  EXPECT_EQ(pick_thumbnail(Value::parse(R"({"thumbnail": "", "thumbnails": [{"url": "A"}, {"url": "B"}]})")), "B");
  EXPECT_EQ(pick_thumbnail(Value::parse(R"({"thumbnails": "none"})")), "");
  // A number at the top of the 64-bit range is still read, as a double; a number written as a
  // string is not read.
  EXPECT_EQ(field_number(Value::parse(R"({"n": 18446744073709551615})"), "n"), 18446744073709551615.0);
  EXPECT_EQ(field_number(Value::parse(R"({"n": "5"})"), "n"), 0);
  // Reading a field from a non-object gives empty text.
  EXPECT_EQ(field_text(Value::parse(R"([1])"), "n"), "");
  EXPECT_TRUE(is_audio_only(Value::parse(R"({"vcodec": "none", "acodec": "opus"})")));
  // An empty acodec is not audio.
  EXPECT_FALSE(is_audio_only(Value::parse(R"({"vcodec": "none", "acodec": ""})")));
  EXPECT_TRUE(has_video_height(Value::parse(R"({"height": 720})")));
  // A height counts only when it is a positive integer and vcodec is not "none".
  EXPECT_FALSE(has_video_height(Value::parse(R"({"height": 720.0})")));
  EXPECT_FALSE(has_video_height(Value::parse(R"({"vcodec": "none", "height": 720})")));
  EXPECT_FALSE(has_video_height(Value::parse(R"({"height": 0})")));
}

}  // namespace
}  // namespace kivo::workers
