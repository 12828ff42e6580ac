/*
 * Builds the tray indicator and its menu on GTK. build writes the icon PNG under a fixed name,
 * makes one menu item per configured entry (a separator where the id is empty), and hands the menu
 * to a new indicator. Each item's signal carries its id and a pointer to the tray's heap-held
 * handlers, so those handlers must outlive the menu. The destructor drops the tray's reference to
 * the indicator.
 */
#include "platform/linux/tray.h"

// The indicator library marks its GTK 3 interface deprecated in favour of a newer one that
// Debian 12 does not ship; it is the one available here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>

#include "platform/os/desktop_entry.h"

namespace kivo::platform::desktop {
namespace {

constexpr const char* kIconName = "kivo-tray";

struct ItemData {
  Tray::Handlers* handlers;
  std::string id;
};

void on_activate_item(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  // With an empty on_item a click does nothing.
  if (item->handlers->on_item) item->handlers->on_item(item->id);
}

GtkWidget* menu_item(const std::string& text, Tray::Handlers* handlers, std::string id) {
  GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
  // Each item gets its own heap ItemData, freed by the destroy notifier when the signal's closure
  // goes away.
  g_signal_connect_data(item, "activate", G_CALLBACK(on_activate_item), new ItemData{handlers, std::move(id)},
                        [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }, GConnectFlags{});
  return item;
}

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::build(const TrayConfig& config,
                                                               const std::filesystem::path& icon_folder,
                                                               std::string_view icon_png,
                                                               std::function<void(std::string_view id)> on_item,
                                                               std::function<void()> on_activate) {
  std::unique_ptr<Tray> tray(new Tray());
  // A separate allocation, so the address the menu items keep stays the same for the tray's whole
  // life.
  tray->handlers_ = std::make_unique<Handlers>(Handlers{std::move(on_item), std::move(on_activate)});
  bool has_icon = false;
  // An empty PNG or a failed write leaves has_icon false, and the indicator is given an empty icon
  // name.
  if (!icon_png.empty()) has_icon = os::write_file_replacing(icon_folder / (std::string(kIconName) + ".png"), icon_png).has_value();

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* first = nullptr;
  for (const auto& item : config.items) {
    GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new()
                                        : menu_item(item.text, tray->handlers_.get(), item.id);
    // The first entry with an id becomes the middle-click target; a menu of separators only gets
    // none.
    if (!first && !item.id.empty()) first = widget;
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);

  // Example: config.id "main" gives "net.kivo.dizadidoru.main".
  const std::string indicator_id = "net.kivo.dizadidoru." + config.id;
  AppIndicator* indicator = app_indicator_new_with_path(indicator_id.c_str(), has_icon ? kIconName : "",
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        icon_folder.c_str());
  if (!indicator) {
    // The menu was never handed to an indicator, so it is destroyed here rather than left behind.
    gtk_widget_destroy(menu);
    return std::unexpected(std::string("the tray indicator could not be created"));
  }
  app_indicator_set_title(indicator, config.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A click on an indicator opens its menu; the middle button chooses its first item.
  if (first) app_indicator_set_secondary_activate_target(indicator, first);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // Stored only after every step succeeded; on the failure path the tray is dropped with no
  // indicator to release.
  tray->indicator_ = indicator;
  return tray;
}

Tray::~Tray() {
  if (indicator_) g_object_unref(static_cast<AppIndicator*>(indicator_));
}

}  // namespace kivo::platform::desktop

#pragma GCC diagnostic pop
