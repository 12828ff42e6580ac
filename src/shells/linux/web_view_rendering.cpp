/*
 * Turns WebKitGTK's compositing off, for this program and its web processes, when the device
 * folder shows no render node and no NVIDIA control device, unless the variable is already set.
 */
#include "shells/linux/web_view_rendering.h"

#include <cstdlib>
#include <system_error>

#include "platform/os/own_environment.h"

namespace kivo::platform::desktop {

bool gpu_present(const std::filesystem::path& dev) {
  std::error_code ec;
  if (std::filesystem::exists(dev / "nvidiactl", ec)) return true;
  // A missing or unreadable dri folder sets ec, which ends the loop, so the answer is no GPU.
  for (std::filesystem::directory_iterator it(dev / "dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

void prepare_web_view_rendering(const std::filesystem::path& dev) {
  if (std::getenv(kCompositingOffVariable) != nullptr || gpu_present(dev)) return;
  os::set_own_variable(kCompositingOffVariable, "1");
}

}  // namespace kivo::platform::desktop
