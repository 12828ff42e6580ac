// Loaded by the web view's web process: hands the page the desktop shell's messages (replies and
// events) through window.__kivoDeliver as they arrive. A message comes as a plain string, or a
// long one in a sealed memory file that is mapped here; a script call's argument (the shell's
// other road) is converted on both sides, which on a long get_state answer cost the window's main
// thread 70-110 ms and the page as much again.
// The module tells the shell when the page's process starts; the shell uses the script call
// until then, and when the module is missing.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include "shells/linux/web_process/page_delivery.h"

namespace {

using namespace kivo::platform::desktop;

// The main frame's script context, as of its latest window object; kept on its page.
constexpr char kContextKey[] = "kivo-page-context";

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  g_object_set_data_full(G_OBJECT(page), kContextKey, webkit_frame_get_js_context(frame), g_object_unref);
}

// Calls the page's __kivoDeliver with `text` as a string.
void hand_to_page(JSCContext* context, GBytes* text) {
  // Only the shell's own page defines the function (its bridge script, which nothing can replace).
  JSCValue* deliver = jsc_context_get_value(context, "__kivoDeliver");
  if (jsc_value_is_function(deliver)) {
    JSCValue* argument = jsc_value_new_string_from_bytes(context, text);
    JSCValue* result = jsc_value_function_call(deliver, JSC_TYPE_VALUE, argument, G_TYPE_NONE);
    g_object_unref(result);
    g_object_unref(argument);
    jsc_context_clear_exception(context);
  }
  g_object_unref(deliver);
}

// A long message's text, in the sealed memory file the message carries: mapped here instead of
// copied through WebKit's message channel.
void deliver_from_file(JSCContext* context, WebKitUserMessage* message, GVariant* size) {
  GUnixFDList* files = webkit_user_message_get_fd_list(message);
  if (!files || g_unix_fd_list_get_length(files) != 1 || !g_variant_is_of_type(size, G_VARIANT_TYPE_UINT64)) return;
  const int fd = g_unix_fd_list_get(files, 0, nullptr);
  if (fd < 0) return;
  const guint64 length = g_variant_get_uint64(size);
  struct stat about {};
  const int seals = ::fcntl(fd, F_GET_SEALS);
  // Only a file that can no longer change, holding exactly the text.
  constexpr int kSealed = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  if (length > 0 && ::fstat(fd, &about) == 0 && static_cast<guint64>(about.st_size) == length && seals >= 0 &&
      (seals & kSealed) == kSealed) {
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (mapped != MAP_FAILED) {
      GBytes* text = g_bytes_new_static(mapped, length);
      hand_to_page(context, text);
      g_bytes_unref(text);
      ::munmap(mapped, length);
    }
  }
  ::close(fd);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kDeliverMessage) != 0) return FALSE;
  auto* context = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kContextKey));
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!context || !parameters) return TRUE;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
    deliver_from_file(context, message, parameters);
    return TRUE;
  }
  gsize length = 0;
  const char* data = g_variant_get_string(parameters, &length);
  GBytes* text = g_bytes_new_static(data, length);  // the message outlives the call
  hand_to_page(context, text);
  g_bytes_unref(text);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kDeliveryReadyMessage, nullptr), nullptr, nullptr,
                                       nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
