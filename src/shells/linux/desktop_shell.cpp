#include "shells/linux/desktop_shell.h"

#include <gio/gunixfdlist.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/page_assets.h"
#include "fs/private_folder.h"
#include "shells/bridge_scripts.h"
#include "shells/linux/display_end.h"
#include "shells/linux/gui.h"
#include "shells/linux/media_server.h"
#include "shells/linux/notifier.h"
#include "shells/linux/page_bridge.h"
#include "shells/linux/tray.h"
#include "shells/linux/web_process/page_delivery.h"
#include "shells/linux/web_view_fonts.h"
#include "shells/linux/web_view_rendering.h"
#include "kivo_version.h"
#include "platform/os/program_image.h"
#include "platform/os/random_token.h"

namespace kivo::platform::desktop {
namespace {

// How long the work that waits for the page's load waits at most, in seconds.
constexpr guint kPageLoadWait = 5;

// The menu entries that would leave the page, open windows, save files or inspect the page.
bool unwanted_menu_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
      return true;
    default:
      return false;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* at = items; at; at = at->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(at->data);
    if (unwanted_menu_action(webkit_context_menu_item_get_stock_action(item))) webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu at all
}

bool is_web_scheme(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* shell = static_cast<DesktopShell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    webkit_policy_decision_ignore(decision);
    if (is_web_scheme(uri)) (void)shell->open_url(uri);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // Frames (the video embeds the policy allows) navigate too, and a navigation does not tell
    // which frame it is for; the main frame is held to our origin when its answer arrives.
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (is_page_origin(uri) || is_web_scheme(uri) || uri.starts_with("about:") || uri.starts_with("data:") ||
        uri.starts_with("blob:"))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    std::string_view uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) && !is_page_origin(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* shell = static_cast<DesktopShell*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  shell->on_page_message(text);
  g_free(text);
}

// A string value that holds `text` where it lies (with its closing NUL, as a string value is laid
// out) instead of a copy; checked as UTF-8 when it is read.
GVariant* string_value(std::string text) {
  auto* held = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(held->c_str(), held->size() + 1,
                                             [](gpointer kept) { delete static_cast<std::string*>(kept); }, held);
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, FALSE);
  g_bytes_unref(bytes);
  return value;
}

// From this length on a message goes to the module in a sealed memory file, which the web process
// maps: through WebKit's message channel a text is copied twice on each side (at 10,000 jobs
// get_state's 8 MB took 40 ms to reach the page that way, 15 ms in a file).
constexpr std::size_t kMessageFileFrom = 64 * 1024;

// How long a run of messages joined into one text grows at most: the page reads each at once, and
// a megabyte takes it a few milliseconds.
constexpr std::size_t kJoinedMessageBytes = 1024 * 1024;

void send_to_module(WebKitWebView* view, std::string text) {
  if (text.size() >= kMessageFileFrom) {
    if (const int fd = sealed_text_file(text); fd >= 0) {
      GUnixFDList* files = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
      webkit_web_view_send_message_to_page(
          view, webkit_user_message_new_with_fd_list(kDeliverMessage, g_variant_new_uint64(text.size()), files),
          nullptr, nullptr, nullptr);
      g_object_unref(files);
      return;
    }
  }
  webkit_web_view_send_message_to_page(view, webkit_user_message_new(kDeliverMessage, string_value(std::move(text))),
                                       nullptr, nullptr, nullptr);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<DesktopShell*>(data)->on_page_loaded();
}

// The page's document goes in with the load, as its own origin's: the web view then needs no
// request of its own for it, which would wait on this thread and on the page's origin.
void load_page(const Gui& gui) {
  webkit_web_view_load_html(gui.view, gui.page.document.c_str(), gui.page_uri.c_str());
}

// A crashed page comes back, loaded anew (a reload of a page given as a text stays blank); the
// program itself is unharmed.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* gui = static_cast<Gui*>(data);
  gui->delivery_ready = false;  // until the new process's module says it is up
  load_page(*gui);
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), kDeliveryReadyMessage) != 0) return FALSE;
  static_cast<Gui*>(data)->delivery_ready = true;
  if (std::getenv("KIVO_REPORT_LOAD")) {  // for the window's test
    std::printf("desktop shell: messages go to the page through the web process's module\n");
    std::fflush(stdout);
  }
  return TRUE;
}

// The folder of the page's delivery module, when the program has one: beside the program in the
// build tree, under <prefix>/lib once installed. WebKit loads every module in it.
std::optional<std::filesystem::path> delivery_module_folder() {
  const auto program = os::running_program_path();
  if (!program) return std::nullopt;
  const auto bin = program->parent_path();
  for (const auto& folder : {bin / kWebProcessFolder, bin.parent_path() / "lib" / app::kShareFolder / kWebProcessFolder}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(folder / kDeliveryModuleFile, ec)) return folder;
  }
  return std::nullopt;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<DesktopShell*>(data)->on_close_request();
  return TRUE;  // the window is never destroyed: the handler hides it or ends the program
}

void on_active_changed(GObject* window, GParamSpec*, gpointer data) {
  *static_cast<std::atomic<bool>*>(data) = gtk_window_is_active(GTK_WINDOW(window));
}

void answer_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* gui = static_cast<Gui*>(data);
  auto answer = page_answer(webkit_uri_scheme_request_get_uri(request), gui->page);
  auto* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, answer.status, answer.status == 200 ? "OK" : "Not Found");
  // The headers given replace the response's own, so the type goes among them too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.substr(0, answer.content_type.find(';')).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

GList* icon_list() {
  GList* icons = nullptr;
  for (const auto& file : app::icon_files()) {
    if (!file.key.ends_with(".png")) continue;
    if (GdkPixbuf* pixbuf = pixbuf_from_png(file.data)) icons = g_list_append(icons, pixbuf);
  }
  return icons;
}

// The web view's context: storage in the data folder (the page's local storage survives
// restarts), the page scheme, the delivery module, and no downloads.
WebKitWebContext* make_context(const std::filesystem::path& web_data, Gui* gui) {
  // WebKit would make it with the umask's modes: in the data folder, it is this account's alone.
  (void)kivo::fs::make_private_folder(web_data);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", (web_data / "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (auto folder = delivery_module_folder()) webkit_web_context_set_web_extensions_directory(context, folder->c_str());
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer_scheme, gui, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
  g_signal_connect(context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }),
                   nullptr);
  return context;
}

// The bridge script, in the top frame of our own pages only, and the channel it posts to.
WebKitUserContentManager* make_content(const std::string& script, DesktopShell* shell) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string allowed_page = std::string(kPageOrigin) + "/*";
  const char* allow_list[] = {allowed_page.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // Measurements only: the page's performance marks on the console, rounds of bridge calls when
  // KIVO_REPORT_BRIDGE names how many, and one add of as many jobs as KIVO_REPORT_ADD names.
  if (std::getenv("KIVO_REPORT_LOAD")) {
    const char* rounds = std::getenv("KIVO_REPORT_BRIDGE");
    const char* add = std::getenv("KIVO_REPORT_ADD");
    const std::string report = filled_bridge_script("linux/load_report.js",
                                                    {{"ROUNDS", rounds ? rounds : "0"}, {"ADD", add ? add : "0"}});
    WebKitUserScript* report_script =
        webkit_user_script_new(report.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, report_script);
    webkit_user_script_unref(report_script);
  }
  const std::string signal = "script-message-received::" + std::string(kMessageHandler);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), shell);
  webkit_user_content_manager_register_script_message_handler(content, std::string(kMessageHandler).c_str());
  return content;
}

void configure_view(WebKitWebView* view, const app::WindowConfig& w, DesktopShell* shell, Gui* gui) {
  // Measurements and tests (KIVO_REPORT_LOAD) also read the page's console, policy refusals included;
  // despite the setting's name, WebKit writes it to standard error.
  const gboolean console_to_stdout = std::getenv("KIVO_REPORT_LOAD") != nullptr;
  g_object_set(webkit_web_view_get_settings(view), "enable-developer-extras", gboolean(w.devtools),
               "javascript-can-open-windows-automatically", FALSE, "allow-file-access-from-file-urls", FALSE,
               "allow-universal-access-from-file-urls", FALSE, "enable-back-forward-navigation-gestures", FALSE,
               "enable-write-console-messages-to-stdout", console_to_stdout, "media-playback-requires-user-gesture", FALSE,
               nullptr);
  const GdkRGBA background{w.background_rgba[0] / 255.0, w.background_rgba[1] / 255.0, w.background_rgba[2] / 255.0,
                           w.background_rgba[3] / 255.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), shell);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), shell);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), gui);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), gui);
}

// The hidden main window, painted in the page's background colour before the page is.
GtkWidget* make_window(const app::WindowConfig& w) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_default_size(window, w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, w.resizable);
  gtk_window_set_decorated(window, w.decorations);
  if (w.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_role(window, w.label.c_str());
  if (GList* icons = icon_list()) {
    gtk_window_set_icon_list(window, icons);
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
  GtkCssProvider* css = gtk_css_provider_new();
  char css_text[96];
  std::snprintf(css_text, sizeof css_text, "window { background-color: #%02x%02x%02x; }", w.background_rgba[0],
                w.background_rgba[1], w.background_rgba[2]);
  gtk_css_provider_load_from_data(css, css_text, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  return widget;
}

}  // namespace

GdkPixbuf* pixbuf_from_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

DesktopShell::DesktopShell(app::AppConfig config, std::filesystem::path data_dir, std::vector<std::string> args)
    : config_(std::move(config)),
      data_dir_(std::move(data_dir)),
      args_(std::move(args)),
      main_thread_(std::this_thread::get_id()),
      token_(os::random_token()),
      posted_(g_main_context_default(), "desktop shell"),
      media_(std::make_unique<MediaServer>()),
      notifier_(std::make_shared<Notifier>()) {}

DesktopShell::~DesktopShell() = default;

bool DesktopShell::on_main() const { return std::this_thread::get_id() == main_thread_; }

std::expected<void, std::string> DesktopShell::start() {
  main_thread_ = std::this_thread::get_id();
  // GTK reads its own options (--display, ...) from the arguments; the program's copy keeps them.
  std::vector<char*> argv;
  for (auto& arg : args_) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args_.size());
  char** argv_data = argv.data();
  auto fonts = prepare_web_view_fonts(data_dir_ / "webview-fonts.conf");
  prepare_web_view_rendering();
  if (!gtk_init_check(&argc, &argv_data)) return std::unexpected(std::string("cannot open the display"));
  if (fonts) {
    gchar* font_name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &font_name, nullptr);
    // Loading the fonts' configuration takes tens of milliseconds, and the web process reads the
    // file only at its first font, well after its start; until then any earlier version of the
    // file is a valid configuration.
    fonts_settler_ = std::jthread([fonts = *fonts, ui_family = system_ui_family(font_name ? font_name : "")] {
      settle_web_view_fonts(fonts, ui_family);
    });
    g_free(font_name);
  }
  // The bridge script and the page's policy name the media server's port.
  auto port = media_->start();
  if (!port) return std::unexpected("cannot start the media server: " + port.error());

  gui_ = std::make_unique<Gui>();
  WebKitWebContext* context = make_context(data_dir_ / "webview", gui_.get());
  WebKitUserContentManager* content = make_content(bridge_script(token_, media_->media_base()), this);
  // The player starts a file once its metadata is read, and a stalled player's successor starts on
  // its own: neither is within the user's click any more, and WebKit's own autoplay rule would hold
  // a file with sound at its first frame.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  gui_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(content);
  g_object_unref(context);
  configure_view(gui_->view, config_.window, this, gui_.get());
  // The load starts the web view's processes, which take hundreds of milliseconds to come up: the
  // window and the notifier are made meanwhile.
  const std::string assets[] = {std::string(kPageScheme) + ":", media_->origin()};
  gui_->page = page_source(assets);
  gui_->page_uri = std::string(kPageOrigin) + "/" + config_.window.url;
  load_page(*gui_);

  gui_->window = make_window(config_.window);
  gtk_container_add(GTK_CONTAINER(gui_->window), GTK_WIDGET(gui_->view));
  gtk_widget_show(GTK_WIDGET(gui_->view));  // the window itself stays hidden until shown
  g_signal_connect(gui_->window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(gui_->window, "notify::is-active", G_CALLBACK(on_active_changed), &focused_);
  notifier_->start(config_.product_name, data_dir_ / "icons" / "kivo-tray.png");

  return {};
}

void DesktopShell::set_invoke_handler(app::InvokeHandler handler) { handler_ = std::move(handler); }

int DesktopShell::run() {
  gtk_main();
  return exit_code_;
}

void DesktopShell::post(std::function<void()> fn) { posted_.post(std::move(fn)); }

void DesktopShell::emit(std::string_view name, std::string payload_json) { deliver(event_message(name, payload_json)); }

void DesktopShell::deliver(std::string message) {
  bool schedule = false;
  {
    std::lock_guard lock(outbox_mutex_);
    outbox_.push_back(std::move(message));
    schedule = !std::exchange(flush_scheduled_, true);
  }
  if (schedule) post([this] { flush_deliveries(); });
}

void DesktopShell::flush_deliveries() {
  std::deque<std::string> batch;
  {
    std::lock_guard lock(outbox_mutex_);
    batch.swap(outbox_);
    flush_scheduled_ = false;
  }
  if (!gui_ || !gui_->view) return;
  const std::string call(kDeliverCall);
  for (auto& joined : joined_messages(std::move(batch), kJoinedMessageBytes)) {
    // The page gets the text as data, never as script; in ASCII, see ascii_message.
    std::string text = ascii_message(std::move(joined));
    // Through the web process's module once it is up (it says so as its process starts, before
    // the page is loaded), else as the argument of a script call.
    if (gui_->delivery_ready) {
      send_to_module(gui_->view, std::move(text));
      continue;
    }
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "message", string_value(std::move(text)));
    webkit_web_view_call_async_javascript_function(gui_->view, call.c_str(), -1, g_variant_dict_end(&arguments),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void DesktopShell::on_page_message(std::string_view message) {
  const char* uri = webkit_web_view_get_uri(gui_->view);
  if (!uri || !is_page_origin(uri)) return;
  auto call = read_page_call(message, token_);
  if (!call) return;
  const auto id = call->id;
  app::Reply reply = [this, id](app::CommandOutcome outcome) { deliver(reply_message(id, std::move(outcome))); };
  bool handled = false;
  try {
    handled = handler_ && handler_(call->command, call->args_json, reply);
  } catch (const std::exception& e) {
    return reply(std::unexpected(std::string(e.what())));
  }
  if (!handled) reply(std::unexpected("command " + call->command + " not found"));
}

void DesktopShell::on_page_loaded() {
  if (load_reported_) return;
  load_reported_ = true;
  // Only for measurements: the start-up benchmark waits for this line.
  if (std::getenv("KIVO_REPORT_LOAD")) {
    std::printf("desktop shell: page loaded\n");
    std::fflush(stdout);
  }
  // After this handler, so that the web view paints first.
  for (auto& work : std::exchange(after_load_, {})) post(std::move(work));
}

void DesktopShell::after_page_load(std::function<void()> work) {
  if (load_reported_ || !gui_ || !gui_->shown_once || !gtk_widget_get_visible(gui_->window)) {
    post(std::move(work));
    return;
  }
  if (after_load_.empty()) {
    g_timeout_add_seconds(
        kPageLoadWait, +[](gpointer data) -> gboolean {
          auto* shell = static_cast<DesktopShell*>(data);
          for (auto& work : std::exchange(shell->after_load_, {})) work();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  after_load_.push_back(std::move(work));
}

void DesktopShell::on_close_request() {
  if (on_close_) on_close_();
  else hide_window();
}

void DesktopShell::set_close_handler(std::function<void()> on_close) { on_close_ = std::move(on_close); }

void DesktopShell::set_display_lost_handler(std::function<void()> handler) { on_display_end(std::move(handler)); }

bool DesktopShell::window_focused() { return focused_; }

void DesktopShell::show_window() {
  if (!on_main()) return post([this] { show_window(); });
  if (!gui_) return;
  GtkWindow* window = GTK_WINDOW(gui_->window);
  if (!gui_->shown_once && config_.window.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gui_->shown_once = true;
  gtk_widget_show(gui_->window);
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

void DesktopShell::hide_window() {
  if (!on_main()) return post([this] { hide_window(); });
  if (gui_) gtk_widget_hide(gui_->window);
}

void DesktopShell::quit(int code) {
  exit_code_ = code;
  post([] { gtk_main_quit(); });
}

std::expected<void, std::string> DesktopShell::allow_asset(const std::filesystem::path& file) {
  media_->allow(file);
  return {};
}

std::expected<void, std::string> DesktopShell::write_clipboard(std::string_view text) {
  return on_main_and_wait<std::expected<void, std::string>>([text = std::string(text)]() {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
    return std::expected<void, std::string>{};
  });
}

std::optional<std::string> DesktopShell::read_clipboard() {
  return on_main_and_wait<std::optional<std::string>>([]() -> std::optional<std::string> {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!text) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  });
}

std::expected<void, std::string> DesktopShell::build_tray(const TrayConfig& config,
                                                          std::function<void(std::string_view id)> on_item,
                                                          std::function<void()> on_activate) {
  auto icon = app::icon_png("128x128.png");
  auto tray = Tray::build(config, data_dir_ / "icons", icon.value_or(std::string_view{}), std::move(on_item),
                          std::move(on_activate));
  if (!tray) return std::unexpected(tray.error());
  tray_ = std::move(*tray);
  return {};
}

}  // namespace kivo::platform::desktop
