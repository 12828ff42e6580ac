#pragma once
// How the web view draws. By default WebKitGTK composites the page with OpenGL. On a machine
// without a GPU that OpenGL is Mesa's software rasteriser: every process that draws starts it
// (some hundred milliseconds before the web process can load the page), and the first frames of
// a page compile its shaders on the processor. Drawing the page straight into memory, as WebKit
// does with compositing off, is then quicker to start and needs less memory. It looks the same but
// for one effect that only compositing draws: the blur behind a dialog's shade (the shade stays).
#include <filesystem>

namespace kivo::platform::desktop {

// WebKitGTK's own switch, read by the program and by the web view's processes.
inline constexpr const char* kCompositingOffVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";

// Whether `dev` (the device folder, "/dev") shows a GPU that OpenGL can draw with: a DRM render
// node (dri/renderD*: every hardware driver of Mesa has one) or NVIDIA's own driver (nvidiactl).
// A display-only device (dri/card*, as the firmware's frame buffer has) is no GPU.
bool gpu_present(const std::filesystem::path& dev);

// Before the toolkit starts (while the program has one thread): turns the web view's compositing
// off when there is no GPU, for this program and the web view's processes (not for the programs it
// starts). A value the user set for the variable is left as it is.
void prepare_web_view_rendering(const std::filesystem::path& dev = "/dev");

}  // namespace kivo::platform::desktop
