#pragma once
// The tray icon and its menu. Where the desktop runs a StatusNotifierWatcher on the session bus
// (most panels do), the icon is a StatusNotifierItem of our own (status_notifier.h): a left
// click shows the window and the right button opens the menu. Where it does not, or the watcher
// will not take the item, the Ayatana indicator library stands in (indicator.h); it reports no
// clicks on the icon itself, so any click opens the menu, whose first item shows the window.
//
// Threads: main context only; the handlers run there too.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace kivo::platform::desktop {

// What the menu and the icon do when chosen or clicked.
struct TrayHandlers {
  std::function<void(std::string_view id)> on_item;
  std::function<void()> on_activate;
};

// The icon, as a file for hosts that load icons by name and as PNG bytes for hosts that take
// pixels.
struct TrayIcon {
  std::filesystem::path folder;  // holds <name>.png
  std::string name;              // empty when there is no icon
  std::string png;
};

class StatusNotifierItem;
class Indicator;

class Tray {
 public:
  // Builds the tray; `icon_png` is written to `icon_folder` for hosts that load it by name.
  static std::expected<std::unique_ptr<Tray>, std::string> build(const TrayConfig& config,
                                                                 const std::filesystem::path& icon_folder,
                                                                 std::string_view icon_png,
                                                                 std::function<void(std::string_view id)> on_item,
                                                                 std::function<void()> on_activate);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  Tray() = default;
  // The indicator in place of the item; the error is the indicator library's.
  std::expected<void, std::string> use_indicator();
  // The watcher refused the item after all: the indicator takes its place.
  void fall_back();

  TrayConfig config_;
  TrayIcon icon_;
  std::shared_ptr<TrayHandlers> handlers_;
  std::unique_ptr<StatusNotifierItem> item_;
  std::unique_ptr<Indicator> indicator_;
  unsigned retire_source_ = 0;
};

}  // namespace kivo::platform::desktop
