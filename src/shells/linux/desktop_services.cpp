// The desktop shell's services beside the window: the opener (GIO and the file manager's D-Bus
// interface, never a shell), the file choosers, notifications and launcher progress.
#include <mutex>

#include "shells/linux/desktop_shell.h"
#include "shells/linux/file_filters.h"
#include "shells/linux/gui.h"
#include "shells/linux/notifier.h"
#include "platform/os/own_environment.h"

namespace kivo::platform::desktop {
namespace {

// The longest wait, in milliseconds, for the file manager's reply in reveal_path; the main thread
// is blocked during that call, and a timeout leads to opening the parent folder instead.
constexpr int kDbusTimeoutMs = 3000;

// Takes ownership of `error`: its message is copied and the error is freed. With no error set, the
// fallback text is returned, so callers always get some text.
std::string take_error(GError* error, std::string_view fallback) {
  if (!error) return std::string(fallback);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// Opens `uri` with the desktop's default application for its scheme through a GDK launch context.
// On failure it returns GIO's message, or "Could not open <uri>" when GIO set none.
std::expected<void, std::string> launch_uri(const std::string& uri) {
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
  // What is opened gets the environment the program was given (the web view's fonts stay ours).
  for (const auto& v : os::own_variables()) {
    // Each variable listed by os::own_variables is set back to its `before` value for the launched
    // application, or unset when it had no earlier value.
    if (v.before) g_app_launch_context_setenv(G_APP_LAUNCH_CONTEXT(context), v.name.c_str(), v.before->c_str());
    else g_app_launch_context_unsetenv(G_APP_LAUNCH_CONTEXT(context), v.name.c_str());
  }
  GError* error = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(context), &error);
  // The context is released on both outcomes; `error` stays valid after the unref.
  g_object_unref(context);
  if (!ok) return std::unexpected(take_error(error, "Could not open " + uri));
  return {};
}

std::string file_uri(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return out;
}

// The connection is made once, on first use, and shared by every caller. If it fails, the value
// stays null for the rest of the run, so each caller checks for null.
GDBusConnection* session_bus() {
  static GDBusConnection* bus = nullptr;
  static std::once_flag once;
  std::call_once(once, [] { bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); });
  return bus;
}

// Opens a native chooser and hands the chosen local paths to `done` (empty on cancel); entries
// that are not local files are left out.
void choose(GtkWidget* parent, GtkFileChooserAction action, const char* title, bool media, bool many,
            std::function<void(std::vector<std::string>)> done) {
  // The dialog is made transient for the parent only while that window is visible; with a hidden
  // or missing window it stands alone.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title, parent && gtk_widget_get_visible(parent) ? GTK_WINDOW(parent) : nullptr, action, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), many);
  if (media) add_media_filters(GTK_FILE_CHOOSER(chooser));
  // `done` is moved to the heap because the signal carries only a raw pointer. The response
  // handler calls it once, then deletes it and releases the chooser.
  auto* callback = new std::function<void(std::vector<std::string>)>(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* done = static_cast<std::function<void(std::vector<std::string>)>*>(data);
                     std::vector<std::string> paths;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                       for (GSList* at = files; at; at = at->next) {
                         // g_file_get_path returns null for entries without a local path, so those
                         // entries never reach `done`.
                         if (char* path = g_file_get_path(G_FILE(at->data))) {
                           paths.emplace_back(path);
                           g_free(path);
                         }
                       }
                       // Frees the list and drops the reference on each GFile it held.
                       g_slist_free_full(files, g_object_unref);
                     }
                     (*done)(std::move(paths));
                     delete done;
                     g_object_unref(dialog);
                   }),
                   callback);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

// The launch runs on the main thread while the calling thread waits for its result; `path` is
// captured by value for that hop.
std::expected<void, std::string> DesktopShell::open_path(const std::filesystem::path& path) {
  return on_main_and_wait<std::expected<void, std::string>>([path] { return launch_uri(file_uri(path)); });
}

std::expected<void, std::string> DesktopShell::reveal_path(const std::filesystem::path& path) {
  return on_main_and_wait<std::expected<void, std::string>>([path]() -> std::expected<void, std::string> {
    if (GDBusConnection* bus = session_bus()) {
      GVariantBuilder uris;
      g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&uris, "s", file_uri(path).c_str());
      // ShowItems takes the list of URIs and a startup id, which is passed empty here.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr,
          nullptr);
      if (reply) {
        g_variant_unref(reply);
        return {};
      }
    }
    // No file manager that selects entries: its folder is the next best thing.
    return launch_uri(file_uri(path.parent_path()));
  });
}

// The view is copied into a std::string so that the text outlives the caller's buffer while the
// main thread uses it.
std::expected<void, std::string> DesktopShell::open_url(std::string_view url) {
  return on_main_and_wait<std::expected<void, std::string>>([url = std::string(url)] { return launch_uri(url); });
}

void DesktopShell::notify(std::string_view title, std::string_view body) {
  notifier_->notify(std::string(title), std::string(body));
}

void DesktopShell::set_taskbar_progress(TaskbarState state, std::uint64_t percent) {
  // The launcher-entry signal that docks and task bars of Linux desktops understand.
  GDBusConnection* bus = session_bus();
  // Without a session bus the progress is dropped silently.
  if (!bus) return;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  // Any state other than none shows the bar, and only error also marks the entry urgent.
  const bool visible = state != TaskbarState::none;
  g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(visible));
  // `percent` is clamped and scaled to 0..1, so 45 becomes 0.45 and 250 becomes 1.0.
  g_variant_builder_add(&properties, "{sv}", "progress",
                        g_variant_new_double(static_cast<double>(std::min<std::uint64_t>(percent, 100)) / 100.0));
  g_variant_builder_add(&properties, "{sv}", "urgent", g_variant_new_boolean(state == TaskbarState::error));
  const std::string app_uri = "application://" + config_.identifier + ".desktop";
  g_dbus_connection_emit_signal(bus, nullptr, "/net/kivo/dizadidoru/launcher", "com.canonical.Unity.LauncherEntry",
                                "Update", g_variant_new("(sa{sv})", app_uri.c_str(), &properties), nullptr);
}

void DesktopShell::pick_folder(std::function<void(std::optional<std::string>)> done) {
  // When called off the main thread, the call reposts itself there because GTK dialogs are made on
  // that thread; `done` then runs on the main thread as well.
  if (!on_main()) return post([this, done = std::move(done)]() mutable { pick_folder(std::move(done)); });
  choose(gui_ ? gui_->window : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose where to save downloads",
         false, false, [done = std::move(done)](std::vector<std::string> paths) {
           // A cancel, which gives an empty list, becomes nullopt; otherwise the single chosen
           // path is passed on.
           done(paths.empty() ? std::nullopt : std::optional(paths.front()));
         });
}

void DesktopShell::pick_media_file(std::function<void(std::optional<std::string>)> done) {
  if (!on_main()) return post([this, done = std::move(done)]() mutable { pick_media_file(std::move(done)); });
  choose(gui_ ? gui_->window : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "Choose a video or audio file to convert", true,
         false, [done = std::move(done)](std::vector<std::string> paths) {
           done(paths.empty() ? std::nullopt : std::optional(paths.front()));
         });
}

void DesktopShell::pick_media_files(std::function<void(std::vector<std::string>)> done) {
  if (!on_main()) return post([this, done = std::move(done)]() mutable { pick_media_files(std::move(done)); });
  // The full list is passed unchanged and is empty on cancel.
  choose(gui_ ? gui_->window : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "Choose video or audio files to convert", true,
         true, std::move(done));
}

}  // namespace kivo::platform::desktop
