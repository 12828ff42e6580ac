// Finding the hardware encoder with a fake ffmpeg: the order of the candidates, a candidate that
// hangs, VA-API's render node, and the answer kept for one ffmpeg file.
#include "convert/hw_probe.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "support/fake_ffmpeg.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo::convert {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a temporary folder: bin/ holds the fake ffmpeg and dri/ stands in for the
// render-node folder that options.dri_dir points the probe at. The cache is shared by all probes
// within one test.
class HwProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dri());
    options.dri_dir = dri();
  }
  fs::path tools() const { return dir / "bin"; }
  fs::path dri() const { return dir / "dri"; }
  // The fake is installed only on request, so a test can probe an empty tools folder first.
  void install_ffmpeg() { fake.emplace(tools(), dir.path()); }
  void rules(const std::string& json) { fake->rules(json); }
  std::vector<std::vector<std::string>> calls() const { return fake->calls(); }
  std::vector<int> pids() const { return fake->pids(); }

  testing::TempDir dir;
  std::optional<testing::FakeFfmpeg> fake;
  EncoderCache cache;
  HwProbeOptions options;
};

TEST_F(HwProbe, WithoutFfmpegTheAnswerIsSoftwareAndNothingIsKept) {
  // With no ffmpeg the answer is a default EncoderChoice. The second probe then finds nvenc
  // through the same cache, proving the empty answer was not kept.
  EXPECT_EQ(probe_hw_encoder(tools(), cache, options), EncoderChoice{});
  install_ffmpeg();
  rules(R"([{"when": ["h264_nvenc"]}])");
  EXPECT_EQ(probe_hw_encoder(tools(), cache, options).name, "nvenc");  // nothing was kept before
}

TEST_F(HwProbe, NoWorkingEncoderGivesSoftwareAndIsKept) {
  install_ffmpeg();
  // The rule matches any argument starting with "h264_", so every hardware candidate exits with 1.
  // The fallback name "mf" is expected.
  rules(R"([{"when": ["h264_"], "exit": 1, "err": ["Cannot load libcuda.so.1"]}])");
  EXPECT_EQ(probe_hw_encoder(tools(), cache, options).name, "mf");
  const auto tried = calls();
  ASSERT_EQ(tried.size(), 2u);  // no render node: VA-API is not tried
  // nvenc is tried first, then qsv, which alone gets "-low_power 1". Each run encodes three frames
  // of a 640x360 black clip to the null muxer.
  EXPECT_EQ(tried[0], (std::vector<std::string>{"-hide_banner", "-v", "error", "-filter_complex",
                                                "color=c=black:s=640x360:d=0.2,format=nv12", "-frames:v", "3", "-c:v",
                                                "h264_nvenc", "-f", "null", "-"}));
  EXPECT_EQ(tried[1], (std::vector<std::string>{"-hide_banner", "-v", "error", "-filter_complex",
                                                "color=c=black:s=640x360:d=0.2,format=nv12", "-frames:v", "3", "-c:v",
                                                "h264_qsv", "-low_power", "1", "-f", "null", "-"}));
  // The second probe makes no new call: a result that found no hardware encoder is also kept.
  EXPECT_EQ(probe_hw_encoder(tools(), cache, options).name, "mf");
  EXPECT_EQ(calls().size(), 2u);  // the kept answer
}

TEST_F(HwProbe, AHangingCandidateIsStoppedAndTheNextTried) {
  install_ffmpeg();
  // nvenc never exits. With a 3 s limit per candidate it is stopped, its process must be gone, and
  // qsv is chosen as the second and last start.
  rules(R"([{"when": ["h264_nvenc"], "hang": true}, {"when": ["h264_qsv"]}])");
  options.candidate_limit = 3s;  // the others keep the real limit: a busy machine starts the fake slowly
  EXPECT_EQ(probe_hw_encoder(tools(), cache, options).name, "qsv");
  const auto started = pids();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_TRUE(testing::process_gone(started[0]));
}

TEST_F(HwProbe, VaapiUsesTheFirstRenderNode) {
  install_ffmpeg();
  // renderD128 is chosen although renderD129 was written first, and card0 is not a render node.
  // The choice does not follow creation order.
  for (auto name : {"renderD129", "card0", "renderD128"}) testing::write_file(dri() / name, "");
  rules(R"([{"when": ["h264_nvenc"], "exit": 1}, {"when": ["h264_qsv"], "exit": 1}])");
  const auto choice = probe_hw_encoder(tools(), cache, options);
  EXPECT_EQ(choice, (EncoderChoice{"vaapi", (dri() / "renderD128").string()}));
  const auto tried = calls();
  ASSERT_EQ(tried.size(), 3u);
  // VA-API passes the render node as -vaapi_device and adds hwupload to the filter chain, so
  // frames reach the device.
  EXPECT_EQ(tried[2], (std::vector<std::string>{"-hide_banner", "-v", "error", "-vaapi_device",
                                                (dri() / "renderD128").string(), "-filter_complex",
                                                "color=c=black:s=640x360:d=0.2,format=nv12,hwupload", "-frames:v", "3",
                                                "-c:v", "h264_vaapi", "-f", "null", "-"}));
}

TEST_F(HwProbe, AnotherFfmpegIsProbedAgain) {
  install_ffmpeg();
  rules(R"([{"when": ["h264_"], "exit": 1}])");
  EXPECT_EQ(probe_hw_encoder(tools(), cache, options).name, "mf");
  // Appending to the ffmpeg file makes it a different file for the cache, so the next probe runs
  // again.
  std::ofstream(tools() / "ffmpeg", std::ios::app) << "# a newer build\n";
  rules(R"([{"when": ["h264_nvenc"]}])");
  EXPECT_EQ(probe_hw_encoder(tools(), cache, options).name, "nvenc");
  // 3 calls: nvenc and qsv failing in the first probe, with no render node, then nvenc succeeding
  // in the second.
  EXPECT_EQ(calls().size(), 3u);
}

// Runs against the machine's own ffmpeg via a symlink; any of the four known names passes.
TEST(HwProbeReal, ThisMachineAnswersWithinTheLimits) {
  testing::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_symlink("/usr/bin/ffmpeg", dir / "bin" / "ffmpeg");
  EncoderCache cache;
  const auto choice = probe_hw_encoder(dir / "bin", cache, HwProbeOptions{});
  const std::vector<std::string> names = {"nvenc", "qsv", "vaapi", "mf"};
  EXPECT_NE(std::find(names.begin(), names.end(), choice.name), names.end()) << choice.name;
}

}  // namespace
}  // namespace kivo::convert
