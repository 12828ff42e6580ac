#pragma once
// The tray icon (an Ayatana application indicator) and its menu. Indicators report no clicks on
// the icon itself, so `on_activate` is never called: a click opens the menu, whose first item
// ("open") shows the window, and the middle button (the indicator's secondary activation)
// chooses that first item directly. Main context.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace kivo::platform::desktop {

class Tray {
 public:
  // Builds the indicator; `icon_png` is written to `icon_folder` for the indicator to load.
  static std::expected<std::unique_ptr<Tray>, std::string> build(const TrayConfig& config,
                                                                 const std::filesystem::path& icon_folder,
                                                                 std::string_view icon_png,
                                                                 std::function<void(std::string_view id)> on_item,
                                                                 std::function<void()> on_activate);
  ~Tray();

  struct Handlers {
    std::function<void(std::string_view id)> on_item;
    std::function<void()> on_activate;
  };

 private:
  Tray() = default;
  void* indicator_ = nullptr;  // AppIndicator*
  std::unique_ptr<Handlers> handlers_;
};

}  // namespace kivo::platform::desktop
