/*
 * Builds the tray as an application indicator: a GTK menu made from the configured items, with
 * each item's activation routed through a heap ItemData to the shared handlers, then an
 * AppIndicator that shows that menu. The Indicator keeps the AppIndicator reference and releases
 * it when destroyed. The handlers are shared by the Indicator and every menu item, so they live as
 * long as any of them.
 */
#include "shells/linux/indicator.h"

// The indicator library marks its GTK 3 interface deprecated in favour of a newer one that
// Debian 12 does not ship; it is the one available here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>

namespace kivo::platform::desktop {
namespace {

// One per menu item, bound to that item's "activate" signal; it holds its own reference to the
// handlers, so a click still finds them even after the Indicator is gone.
struct ItemData {
  std::shared_ptr<TrayHandlers> handlers;
  std::string id;
};

// An empty on_item makes a click do nothing.
void on_activate_item(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (item->handlers->on_item) item->handlers->on_item(item->id);
}

GtkWidget* menu_item(const std::string& text, std::shared_ptr<TrayHandlers> handlers, std::string id) {
  GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
  // The destroy-notify deletes the ItemData when the connection goes, that is, with the widget.
  g_signal_connect_data(item, "activate", G_CALLBACK(on_activate_item), new ItemData{std::move(handlers), std::move(id)},
                        [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }, GConnectFlags{});
  return item;
}

}  // namespace

std::expected<std::unique_ptr<Indicator>, std::string> Indicator::build(const TrayConfig& config, const TrayIcon& icon,
                                                                         std::shared_ptr<TrayHandlers> handlers) {
  std::unique_ptr<Indicator> tray(new Indicator());
  tray->handlers_ = std::move(handlers);

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* first = nullptr;
  for (const auto& item : config.items) {
    // An item with an empty id becomes a separator, and its text is ignored.
    GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new() : menu_item(item.text, tray->handlers_, item.id);
    // Separators are skipped here, so a leading separator never becomes the middle-click target.
    if (!first && !item.id.empty()) first = widget;
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  // GTK 3 creates widgets hidden; without this the menu would open empty.
  gtk_widget_show_all(menu);

  const std::string indicator_id = "net.kivo.dizadidoru." + config.id;
  AppIndicator* indicator = app_indicator_new_with_path(indicator_id.c_str(), icon.name.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        icon.folder.c_str());
  if (!indicator) {
    // Destroying the menu also frees the ItemData of each item; the handlers go with `tray` when
    // it is dropped on return.
    gtk_widget_destroy(menu);
    return std::unexpected(std::string("the tray indicator could not be created"));
  }
  app_indicator_set_title(indicator, config.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A click on an indicator opens its menu; the middle button chooses its first item.
  if (first) app_indicator_set_secondary_activate_target(indicator, first);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray->indicator_ = indicator;
  return tray;
}

Indicator::~Indicator() {
  if (indicator_) g_object_unref(static_cast<AppIndicator*>(indicator_));
}

}  // namespace kivo::platform::desktop

#pragma GCC diagnostic pop
