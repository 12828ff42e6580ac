// Whether the web view composites: the GPU check on a made-up device folder, and the variable set
// up for the web view's processes.
#include "shells/linux/web_view_rendering.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/own_environment.h"
#include "support/temp_dir.h"

namespace kivo::platform::desktop {
namespace {

using kivo::testing::TempDir;
using kivo::testing::write_file;

TEST(WebViewRendering, AGpuIsARenderNodeOrNvidiasDriver) {
  struct Case {
    std::vector<std::string> devices;
    bool gpu;
  };
  const Case cases[] = {
      {{}, false},
      {{"null", "tty0"}, false},
      {{"dri/card0"}, false},  // a frame buffer that only shows
      {{"dri/by-path/platform-simple-framebuffer.0-card"}, false},
      {{"dri/card0", "dri/renderD128"}, true},
      {{"dri/renderD129"}, true},
      {{"nvidiactl", "nvidia0"}, true},
  };
  for (const auto& c : cases) {
    TempDir dev;
    for (const auto& device : c.devices) write_file(dev / device, "");
    EXPECT_EQ(gpu_present(dev.path()), c.gpu) << ::testing::PrintToString(c.devices);
  }
  EXPECT_FALSE(gpu_present("/nonexistent/dev"));
}

std::optional<std::string> recorded_before(const std::string& name) {
  for (const auto& v : os::own_variables())
    if (v.name == name) return v.before.value_or("(unset)");
  return std::nullopt;
}

// Off without a GPU, for this program only (children get the variable unset, as it was); left
// alone with a GPU and when the user set it either way.
TEST(WebViewRendering, CompositingIsTurnedOffOnlyWithoutAGpuAndNeverOverTheUsersChoice) {
  TempDir with_gpu, without_gpu;
  write_file(with_gpu / "dri" / "renderD128", "");
  ::unsetenv(kCompositingOffVariable);

  prepare_web_view_rendering(with_gpu.path());
  EXPECT_EQ(std::getenv(kCompositingOffVariable), nullptr);

  ::setenv(kCompositingOffVariable, "0", 1);
  prepare_web_view_rendering(without_gpu.path());
  EXPECT_STREQ(std::getenv(kCompositingOffVariable), "0") << "the user's own value";
  EXPECT_FALSE(recorded_before(kCompositingOffVariable));

  ::unsetenv(kCompositingOffVariable);
  prepare_web_view_rendering(without_gpu.path());
  EXPECT_STREQ(std::getenv(kCompositingOffVariable), "1");
  EXPECT_EQ(recorded_before(kCompositingOffVariable), "(unset)") << "children get it unset";
  ::unsetenv(kCompositingOffVariable);
}

}  // namespace
}  // namespace kivo::platform::desktop
