#pragma once
// The tray as an Ayatana application indicator: the fall-back where no StatusNotifierWatcher
// takes our own item. Indicators report no clicks on the icon itself, so a click opens the
// menu, whose first item ("open") shows the window, and the middle button (the indicator's
// secondary activation) chooses that first item directly. Main context.
#include <expected>
#include <memory>
#include <string>

#include "shells/linux/tray.h"

namespace kivo::platform::desktop {

class Indicator {
 public:
  static std::expected<std::unique_ptr<Indicator>, std::string> build(const TrayConfig& config, const TrayIcon& icon,
                                                                      std::shared_ptr<TrayHandlers> handlers);
  ~Indicator();
  Indicator(const Indicator&) = delete;
  Indicator& operator=(const Indicator&) = delete;

 private:
  Indicator() = default;
  void* indicator_ = nullptr;  // AppIndicator*
  std::shared_ptr<TrayHandlers> handlers_;
};

}  // namespace kivo::platform::desktop
