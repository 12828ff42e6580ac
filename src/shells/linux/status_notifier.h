#pragma once
// The tray icon as a StatusNotifierItem of our own on the session bus, for panels that run a
// StatusNotifierWatcher. The item owns the name org.kde.StatusNotifierItem-<pid>-1 and serves
// /StatusNotifierItem; its menu is exported with dbusmenu at /MenuBar, so the panel draws it
// and opens it on the right button. Activate (a left click) runs `on_activate`; the other
// clicks and scrolling do nothing. When the watcher restarts, the item registers again.
//
// Threads: main context only; the handlers run there too.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shells/linux/tray.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;
typedef struct _GVariant GVariant;

namespace kivo::platform::desktop {

class StatusNotifierItem {
 public:
  // Exports the item and its menu, then registers it with the watcher once the menu is on the
  // bus. The error says why there can be no item (no session bus, no watcher); `refused` runs
  // (once) when the watcher will not take the item after all.
  static std::expected<std::unique_ptr<StatusNotifierItem>, std::string> start(
      const TrayConfig& config, const TrayIcon& icon, std::shared_ptr<TrayHandlers> handlers,
      std::function<void(std::string why)> refused);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // For the D-Bus callbacks.
  GVariant* property(std::string_view name) const;
  void on_method(std::string_view method);
  void register_with_watcher();
  void on_registered(bool ok, std::string why);

 private:
  StatusNotifierItem() = default;

  TrayConfig config_;
  TrayIcon icon_;
  std::shared_ptr<TrayHandlers> handlers_;
  std::function<void(std::string)> refused_;
  GDBusConnection* bus_ = nullptr;
  std::string bus_name_;
  unsigned object_id_ = 0;
  unsigned watch_id_ = 0;
  unsigned pending_source_ = 0;
  bool registered_once_ = false;
  GVariant* pixmaps_ = nullptr;  // a(iiay), held
  DbusmenuServer* menu_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  // Cancelled when the item goes, so a late answer never reaches it.
  void* cancellable_ = nullptr;  // GCancellable*
};

}  // namespace kivo::platform::desktop
