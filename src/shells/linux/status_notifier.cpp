/*
 * Puts the tray icon on the session bus as a StatusNotifierItem. start checks that a watcher
 * exists, exports the item object (its properties answered from the stored config and icon),
 * claims a bus name, serves a dbusmenu tree built from the config, and watches the watcher's name
 * so each appearance schedules a registration. Registration waits in a low-priority idle source,
 * then calls the watcher asynchronously; the answer goes to on_registered, which hands a first
 * refusal to the refused callback once. The GLib callbacks get the item's raw pointer, so the
 * destructor cancels the pending call and removes the idle source, watch and export before
 * releasing the bus.
 */
#include "shells/linux/status_notifier.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <utility>

#include "shells/linux/gui.h"

namespace kivo::platform::desktop {
namespace {

// The watcher's well-known name also serves as its interface name in the registration call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// Bounds each synchronous bus query in start and the asynchronous registration, so a stalled bus
// daemon or watcher costs at most two seconds per call.
constexpr int kCallTimeoutMs = 2000;

// Introspection data for the exported object; GDBus checks incoming method calls and property
// reads against it before they reach on_item_method or on_item_property.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Takes ownership of the error: copies its message, frees it and returns the copy, or a fixed text
// when no error was set.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Parses the XML on the first call only and keeps the node for the life of the process; if parsing
// fails, every call returns null.
GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return node ? g_dbus_node_info_lookup_interface(node, kItemInterface) : nullptr;
}

// The icon's pixels as the protocol wants them: ARGB, 8 bits each, in network byte order.
GVariant* pixmaps_from_png(std::string_view png) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // An empty PNG, or one for which pixbuf_from_png gives null, leaves the array empty.
  if (GdkPixbuf* pixbuf = png.empty() ? nullptr : pixbuf_from_png(png)) {
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    // Rows may be padded, so the stride, not width times channels, locates each row.
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::string argb;
    argb.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // For a 3-channel RGB pixbuf 10 wide with stride 32, pixel (2, 1) starts at 1*32 + 2*3 =
        // 38, and its alpha is taken as 0xff, fully opaque.
        const guchar* p = pixels + y * stride + x * channels;
        // Alpha goes first, then red, green, blue, turning the pixbuf's RGBA order into ARGB; a
        // 16x16 icon gives 1024 bytes.
        argb += static_cast<char>(alpha ? p[3] : 0xff);
        argb.append({static_cast<char>(p[0]), static_cast<char>(p[1]), static_cast<char>(p[2])});
      }
    }
    // One entry of width, height and bytes; the format allows several sizes, but only this one is
    // produced.
    g_variant_builder_add(&list, "(ii@ay)", width, height,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    g_object_unref(pixbuf);
  }
  // Sinks the floating result so the caller holds a full reference; the destructor drops it, and
  // property hands out extra references.
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

// Answers every method of the interface with an empty reply after passing its name on; the
// arguments (coordinates, scroll delta) are ignored.
void on_item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<StatusNotifierItem*>(data)->on_method(method);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// GDBus takes over the returned variant, so property can return new floating values or an added
// reference to pixmaps_.
GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer data) {
  return static_cast<StatusNotifierItem*>(data)->property(name);
}

// Data for one entry's signal connection; the shared pointer keeps the handlers alive as long as
// the connection, whose destroy notify deletes this struct.
struct MenuEntry {
  std::shared_ptr<TrayHandlers> handlers;
  std::string id;
};

// Runs when the panel activates a labelled entry and passes that entry's configured id to on_item,
// if one is set.
void on_menu_entry(DbusmenuMenuitem*, guint, gpointer data) {
  auto* entry = static_cast<MenuEntry*>(data);
  if (entry->handlers->on_item) entry->handlers->on_item(entry->id);
}

// Builds a flat menu with one child per configured item, in order; an item with an empty id
// becomes a separator with no label and no handler.
DbusmenuMenuitem* build_menu(const TrayConfig& config, const std::shared_ptr<TrayHandlers>& handlers) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const auto& item : config.items) {
    DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
    if (item.id.empty()) {
      dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
      g_signal_connect_data(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_entry),
                            new MenuEntry{handlers, item.id},
                            [](gpointer data, GClosure*) { delete static_cast<MenuEntry*>(data); }, GConnectFlags{});
    }
    dbusmenu_menuitem_child_append(root, entry);
    g_object_unref(entry);  // the root holds it
  }
  return root;
}

// A failed or timed-out query counts as no owner, which makes start report that there is no
// watcher.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Asks for `name` without queueing behind another owner; true when it is ours.
bool own_name(GDBusConnection* bus, const std::string& name) {
  constexpr guint32 kDoNotQueue = 4;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, nullptr);
  // A failed call means the name is not ours, and start then uses the connection's unique name
  // instead.
  if (!reply) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1;  // the primary owner
}

}  // namespace

// Steps that fail before the item exists release what they took; once it exists, returning the
// error destroys the half-built item, and its destructor releases whatever was set.
std::expected<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::start(
    const TrayConfig& config, const TrayIcon& icon, std::shared_ptr<TrayHandlers> handlers,
    std::function<void(std::string why)> refused) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected("no session bus: " + take_error(error));
  // With no watcher there is nobody to register with, so the caller gets an error rather than an
  // item that could not be shown.
  if (!name_has_owner(bus, kWatcherName)) {
    g_object_unref(bus);
    return std::unexpected(std::string("no StatusNotifierWatcher on the session bus"));
  }

  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem());
  item->config_ = config;
  item->icon_ = icon;
  item->handlers_ = std::move(handlers);
  item->refused_ = std::move(refused);
  item->bus_ = bus;
  item->cancellable_ = g_cancellable_new();
  item->pixmaps_ = pixmaps_from_png(icon.png);

  // Static because GDBus keeps the pointer while the object stays registered; there is no
  // set-property entry because every property is read-only.
  static const GDBusInterfaceVTable vtable{on_item_method, on_item_property, nullptr, {}};
  item->object_id_ =
      g_dbus_connection_register_object(bus, kItemPath, item_interface(), &vtable, item.get(), nullptr, &error);
  if (item->object_id_ == 0) return std::unexpected("cannot export the tray item: " + take_error(error));
  // The conventional name; the bus's own name for this connection does when it is taken.
  const std::string wanted = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  // For example, process 4242 asks for org.kde.StatusNotifierItem-4242-1; if that is refused, the
  // item registers under a unique name such as :1.57.
  item->bus_name_ = own_name(bus, wanted) ? wanted : g_dbus_connection_get_unique_name(bus);

  // Serves the menu at kMenuPath, the same path the Menu property reports; the destructor drops
  // the item's references to the server and the root.
  item->menu_ = dbusmenu_server_new(kMenuPath);
  item->root_ = build_menu(config, item->handlers_);
  dbusmenu_server_set_root(item->menu_, item->root_);

  // Registers now, and again whenever a restarted panel brings the watcher back.
  item->watch_id_ = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        // GDBus also calls this when the watcher already owns its name at watch time, which gives
        // the first registration.
        static_cast<StatusNotifierItem*>(data)->register_with_watcher();
      },
      nullptr, item.get(), nullptr);
  // The pointer moves into the result; the address given as callback data stays the same.
  return item;
}

// Stops callbacks before releasing objects: after cancelling, an in-flight registration finishes
// with a cancellation that its callback drops without touching the item, and the idle source, name
// watch and object export are removed before the bus goes.
StatusNotifierItem::~StatusNotifierItem() {
  if (cancellable_) {
    g_cancellable_cancel(G_CANCELLABLE(cancellable_));
    g_object_unref(cancellable_);
  }
  if (pending_source_) g_source_remove(pending_source_);
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
  if (menu_) g_object_unref(menu_);
  if (root_) g_object_unref(root_);
  if (pixmaps_) g_variant_unref(pixmaps_);
  if (bus_) g_object_unref(bus_);
}

void StatusNotifierItem::register_with_watcher() {
  // The menu's library puts it on the bus from the main loop; the registration waits until it
  // has, so a panel that reads the menu at once finds it.
  if (pending_source_) return;
  // Low priority puts this behind default-priority sources; a watcher reappearing before it runs
  // is absorbed by the pending check, so at most one idle registration waits.
  pending_source_ = g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        auto* item = static_cast<StatusNotifierItem*>(data);
        // Cleared first, so a later appearance of the watcher can schedule again and the
        // destructor does not remove a source that is already finishing.
        item->pending_source_ = 0;
        // Registers by bus name, the well-known one or the unique fallback; only success or error
        // matters, not the reply's contents.
        g_dbus_connection_call(
            item->bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", item->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
            G_CANCELLABLE(item->cancellable_),
            [](GObject* source, GAsyncResult* result, gpointer data) {
              GError* error = nullptr;
              GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
              if (reply) {
                g_variant_unref(reply);
                return static_cast<StatusNotifierItem*>(data)->on_registered(true, {});
              }
              // The cancellable is cancelled only in the destructor, so on cancellation the item
              // is gone and data must not be used.
              if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return g_error_free(error);
              static_cast<StatusNotifierItem*>(data)->on_registered(false, take_error(error));
            },
            item);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void StatusNotifierItem::on_registered(bool ok, std::string why) {
  if (ok) {
    registered_once_ = true;
    return;
  }
  // Once shown, a later refusal (a panel restarting) is waited out; before, the indicator takes over.
  if (registered_once_ || !refused_) return;
  // Cleared before the call, so a refusal is reported at most once even when the watcher comes
  // back and refuses again.
  auto refused = std::exchange(refused_, nullptr);
  refused("the StatusNotifierWatcher refused the tray item: " + why);
}

// Builds each value when it is asked for, from the stored config and icon; any other name falls
// through to an empty string.
GVariant* StatusNotifierItem::property(std::string_view name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  // For example, a config id of main gives net.kivo.dizadidoru.main.
  if (name == "Id") return g_variant_new_string(("net.kivo.dizadidoru." + config_.id).c_str());
  if (name == "Title") return g_variant_new_string(config_.tooltip.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  // The folder is given only when the icon has a name, which Tray sets only after writing the file
  // there.
  if (name == "IconThemePath") return g_variant_new_string(icon_.name.empty() ? "" : icon_.folder.c_str());
  if (name == "IconName") return g_variant_new_string(icon_.name.c_str());
  // Adds a reference to the pixmaps built once in start instead of converting the PNG on every
  // read.
  if (name == "IconPixmap") return g_variant_ref(pixmaps_);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  if (name == "ToolTip") {
    // The tuple holds an icon name, icon pixmaps, a title and a description; only the title
    // carries text.
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         config_.tooltip.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);  // a left click activates
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return g_variant_new_string("");  // the overlay and attention names, and the movie
}

void StatusNotifierItem::on_method(std::string_view method) {
  // A left click shows the window; the panel opens the menu on the right button by itself.
  if (method == "Activate" && handlers_->on_activate) handlers_->on_activate();
}

}  // namespace kivo::platform::desktop
