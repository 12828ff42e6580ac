/*
 * Builds the tray with a StatusNotifierItem where the session bus allows it, and with the
 * indicator otherwise; both share the config, the icon and one TrayHandlers block. If the watcher
 * refuses the item after start has succeeded, fall_back builds the indicator and leaves dropping
 * the item to an idle callback.
 */
#include "shells/linux/tray.h"

#include <glib.h>

#include "shells/linux/indicator.h"
#include "shells/linux/status_notifier.h"
#include "platform/os/desktop_entry.h"

namespace kivo::platform::desktop {
namespace {

constexpr const char* kIconName = "kivo-tray";

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::build(const TrayConfig& config,
                                                               const std::filesystem::path& icon_folder,
                                                               std::string_view icon_png,
                                                               std::function<void(std::string_view id)> on_item,
                                                               std::function<void()> on_activate) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->config_ = config;
  // Shared, so the item, its menu entries and the indicator keep the same callbacks alive.
  tray->handlers_ = std::make_shared<TrayHandlers>(TrayHandlers{std::move(on_item), std::move(on_activate)});
  tray->icon_ = TrayIcon{.folder = icon_folder, .png = std::string(icon_png)};
  // The icon gets a name only when the PNG was written, so hosts that load by name never look for
  // a missing file.
  if (!icon_png.empty() && os::write_file_replacing(icon_folder / (std::string(kIconName) + ".png"), icon_png))
    tray->icon_.name = kIconName;

  auto item = StatusNotifierItem::start(tray->config_, tray->icon_, tray->handlers_,
                                        [tray = tray.get()](std::string) { tray->fall_back(); });
  if (item) {
    tray->item_ = std::move(*item);
    return tray;
  }
  // The item's error is dropped; build fails only when the indicator fails too, and returns the
  // indicator's message.
  if (auto indicator = tray->use_indicator(); !indicator) return std::unexpected(indicator.error());
  return tray;
}

Tray::~Tray() {
  // Removes a pending retirement so its idle callback never reaches a destroyed tray.
  if (retire_source_) g_source_remove(retire_source_);
}

void Tray::fall_back() {
  (void)use_indicator();
  // The item is still inside its own callback; it goes once that has returned.
  retire_source_ = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* tray = static_cast<Tray*>(data);
        tray->retire_source_ = 0;
        tray->item_.reset();
        return G_SOURCE_REMOVE;
      },
      this);
}

std::expected<void, std::string> Tray::use_indicator() {
  auto indicator = Indicator::build(config_, icon_, handlers_);
  if (!indicator) return std::unexpected(indicator.error());
  indicator_ = std::move(*indicator);
  return {};
}

}  // namespace kivo::platform::desktop
