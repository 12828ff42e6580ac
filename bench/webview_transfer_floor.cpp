// The floor of get_state through the window's bridge: how long a bare GTK + WebKitGTK view, drawing
// as the desktop shell draws, takes to hand a page the same long text (get_state's answer with N
// jobs, in the ASCII form the shell sends) by each road WebKitGTK offers from the native side:
//   file      a message to the desktop shell's module in the web process with the text in a sealed
//             memory file, which the module maps and hands to the page (the desktop shell's road
//             for a long text),
//   module    the same message with the text in it as a string (its road for a short one),
//   argument  a function called with the text as its argument (the shell's road without it),
//   reply     the answer to a message the page posted (a script message handler with a reply),
//   scheme    a fetch of an address of a scheme the program serves.
// Each round is timed in the page, from asking to holding the text and then to the text read as
// JSON. Prints the medians; asserts nothing. Run by bench/startup_bench.sh on its display.
//
// Usage: webview_transfer_floor [JOBS] [ROUNDS]     (10000 and 7 by default)
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/state_commands.h"
#include "listed_jobs.h"
#include "shells/linux/page_bridge.h"
#include "shells/linux/web_process/page_delivery.h"
#include "shells/linux/web_view_rendering.h"

namespace {

std::string text;  // the list, as the page is handed it
WebKitWebView* view = nullptr;

constexpr const char* kPage = R"(<!doctype html><html><body><script>
"use strict";
const post = (name, value) => window.webkit.messageHandlers[name].postMessage(value);
let waiting = null;
window.take = (value) => { const resolve = waiting; waiting = null; resolve(value); };
Object.defineProperty(window, "__kivoDeliver", { value: window.take });  // as the shell's bridge names it
const roads = {
  file: () => new Promise((resolve) => { waiting = resolve; post("ask", "file"); }),
  module: () => new Promise((resolve) => { waiting = resolve; post("ask", "module"); }),
  argument: () => new Promise((resolve) => { waiting = resolve; post("ask", "argument"); }),
  reply: () => post("reply", "ask"),
  scheme: () => fetch("floor://bench/list").then((answer) => answer.text()),
};
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const pause = () => new Promise((resolve) => setTimeout(resolve, 150));
(async () => {
  const rounds = Number(location.hash.slice(1)) || 7;
  const lines = [];
  for (const [name, road] of Object.entries(roads)) {
    const held = [];
    const read = [];
    for (let i = 0; i < rounds; i += 1) {
      await pause();
      const start = performance.now();
      const value = String(await road());
      const got = performance.now();
      JSON.parse(value);
      held.push(got - start);
      read.push(performance.now() - start);
    }
    lines.push(`${name.padEnd(9)} held ${median(held).toFixed(1)} ms, read as JSON ${median(read).toFixed(1)} ms`);
  }
  post("done", lines.join("\n"));
})();
</script></body></html>)";

void on_ask(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  GBytes* bytes = g_bytes_new_static(text.c_str(), text.size() + 1);
  GVariant* argument = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, FALSE);
  g_bytes_unref(bytes);
  char* road = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  const bool module = std::string_view(road) == "module";
  const bool file = std::string_view(road) == "file";
  g_free(road);
  if (file) {
    g_variant_unref(g_variant_ref_sink(argument));
    const int fd = kivo::platform::desktop::sealed_text_file(text);
    GUnixFDList* files = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    webkit_web_view_send_message_to_page(
        view,
        webkit_user_message_new_with_fd_list(kivo::platform::desktop::kDeliverMessage,
                                             g_variant_new_uint64(text.size()), files),
        nullptr, nullptr, nullptr);
    g_object_unref(files);
    return;
  }
  if (module) {
    webkit_web_view_send_message_to_page(view, webkit_user_message_new(kivo::platform::desktop::kDeliverMessage, argument),
                                         nullptr, nullptr, nullptr);
    return;
  }
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "value", argument);
  webkit_web_view_call_async_javascript_function(view, "window.take(value)", -1, g_variant_dict_end(&arguments), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

gboolean on_reply(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

void on_done(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* lines = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("%s\n", lines);
  std::fflush(stdout);
  g_free(lines);
  gtk_main_quit();
}

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  const std::string* body = path == "/list" ? &text : nullptr;
  static const std::string page = kPage;
  if (!body) body = &page;
  GBytes* bytes = g_bytes_new_static(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body->size()),
                                   body == &text ? "application/json" : "text/html");
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::vector<kivo::queue::Job> jobs;
  for (int i = 0; i < count; ++i) jobs.push_back(kivo::bench::listed_job(i));
  text = kivo::platform::desktop::ascii_message(
      kivo::app::state_json(true, kivo::settings::Settings{}, jobs, "1.0.0", 47815, {{"yt-dlp", "2025.04.30"}}));
  std::printf("%d jobs, %.1f MiB as the page is handed it, medians of %d rounds\n", count, text.size() / 1048576.0, rounds);

  kivo::platform::desktop::prepare_web_view_rendering();
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();  // nothing on disk
  webkit_web_context_register_uri_scheme(context, "floor", on_scheme, nullptr, nullptr);
  // The module as built beside the program (this is build/bench/webview_transfer_floor).
  const auto modules = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                       kivo::platform::desktop::kWebProcessFolder;
  webkit_web_context_set_web_extensions_directory(context, modules.c_str());
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::ask", G_CALLBACK(on_ask), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "ask");
  g_signal_connect(content, "script-message-received::done", G_CALLBACK(on_done), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "done");
  g_signal_connect(content, "script-message-with-reply-received::reply", G_CALLBACK(on_reply), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "reply", nullptr);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1140, 760);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  const std::string page = "floor://bench/page#" + std::to_string(rounds);
  webkit_web_view_load_uri(view, page.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
