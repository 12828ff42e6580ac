#pragma once
// A private D-Bus session with a StatusNotifierWatcher on it, as a desktop panel runs one: it
// takes (or, when told, refuses) every item that registers, and lets the test call the items as
// the panel would (clicks, properties, the exported menu). The bus has no service activation,
// so nothing else of the desktop starts on it.
//
// Threads: the watcher answers on a thread of its own; the methods may be called from any thread.
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/process.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace kivo::testing {

class FakePanel {
 public:
  // Where an item said it is.
  struct Item {
    std::string name;  // bus name
    std::string path;  // object path
  };

  // Starts the bus in `folder`; false when dbus-daemon is missing or did not come up. With
  // `refuse` the watcher answers every registration with an error.
  bool start(const std::filesystem::path& folder, bool with_watcher = true, bool refuse = false) {
    refuse_ = refuse;
    std::filesystem::create_directories(folder);
    const auto config = folder / "session.conf";
    write_file(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" +
                   folder.string() +
                   "</listen>\n"
                   "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
    platform::os::Command command;
    command.program = "dbus-daemon";
    command.args = {"--config-file=" + config.string(), "--nofork", "--print-address=1"};
    command.stdout_to = platform::os::Output::pipe;
    auto child = platform::os::spawn(command);
    if (!child) return false;
    daemon_.emplace(std::move(*child));
    auto out = daemon_->take_stdout();
    // The address is the first line.
    const auto deadline = deadline_in();
    char c;
    while (std::chrono::steady_clock::now() < deadline && ::read(out.get(), &c, 1) == 1 && c != '\n') address_ += c;
    if (address_.empty()) return false;

    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool ok = bus_ != nullptr;
    if (ok && with_watcher) ok = serve_watcher();
    g_main_context_pop_thread_default(context_);
    if (!ok) return false;
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      while (!stopping_) g_main_context_iteration(context_, TRUE);
      g_main_context_pop_thread_default(context_);
    });
    return true;
  }

  ~FakePanel() {
    if (thread_.joinable()) {
      stopping_ = true;
      g_main_context_wakeup(context_);
      thread_.join();
    }
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (node_) g_dbus_node_info_unref(node_);
    if (context_) g_main_context_unref(context_);
    if (daemon_) platform::os::kill_tree(daemon_->pid());
  }

  const std::string& address() const { return address_; }

  // The items that asked to be registered so far (refused ones too), in order.
  std::vector<Item> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::optional<Item> wait_for_item(std::size_t index, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (!eventually([&] { return items().size() > index; }, limit)) return std::nullopt;
    return items()[index];
  }

  // A method call as the panel makes it; the reply, or nullptr with the error in `error`.
  GVariant* call(const Item& item, const char* interface, const char* method, GVariant* args,
                 std::string* error = nullptr, const std::string& path = {}) {
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, item.name.c_str(), path.empty() ? item.path.c_str() : path.c_str(),
                                                  interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, &failure);
    if (failure) {
      if (error) *error = failure->message;
      g_error_free(failure);
    }
    return reply;
  }

  // One entry of an item's menu as the panel reads it: its label ("-" for a separator) and id.
  struct MenuEntry {
    std::string label;
    int id = 0;
    bool operator==(const MenuEntry&) const = default;
  };

  // The entries of the item's menu (at the path its "Menu" property names), in order; empty when
  // the item has no menu or did not answer.
  std::vector<MenuEntry> menu(const Item& item) {
    const std::string path = menu_path(item);
    if (path.empty()) return {};
    GVariant* reply = call(item, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, path);
    if (!reply) return {};
    std::vector<MenuEntry> entries;
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
      gint32 id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* properties = g_variant_get_child_value(child, 1);
      const gchar* text = nullptr;
      std::string label;
      if (g_variant_lookup(properties, "type", "&s", &text) && std::string_view(text) == "separator") label = "-";
      else if (g_variant_lookup(properties, "label", "&s", &text)) label = text;
      entries.push_back({label, id});
      g_variant_unref(properties);
      g_variant_unref(child);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
  }

  // Clicks the entry of the item's menu labelled `label`, as the panel does when the user picks
  // it; false when there is no such entry or the item did not take the click.
  bool click(const Item& item, std::string_view label) {
    for (const auto& entry : menu(item)) {
      if (entry.label != label) continue;
      GVariant* reply = call(item, "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                             menu_path(item));
      if (!reply) return false;
      g_variant_unref(reply);
      return true;
    }
    return false;
  }

 private:
  std::string menu_path(const Item& item) {
    GVariant* reply = call(item, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!reply) return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string path = g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return path;
  }

  bool serve_watcher() {
    static const char* xml = R"xml(<node>
      <interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
      </interface>
    </node>)xml";
    node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* args,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* panel = static_cast<FakePanel*>(data);
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(args, "(&s)", &service);
            // A service that starts with '/' is an object path of the caller.
            Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
            std::lock_guard lock(panel->mutex_);
            panel->items_.push_back(std::move(item));
          }
          if (panel->refuse_) {
            return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                              "refused");
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer) -> GVariant* {
          std::string_view property = name;
          if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (property == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    if (!g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this,
                                           nullptr, nullptr))
      return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

  std::optional<platform::os::Child> daemon_;
  std::string address_;
  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  bool refuse_ = false;
  std::mutex mutex_;
  std::vector<Item> items_;
};

}  // namespace kivo::testing
