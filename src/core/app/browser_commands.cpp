/*
 * Serves the page's browser-extension commands. Each one builds a bridge::InstallContext from the
 * application state and hands it to the bridge's install functions, whose results become JSON text
 * or error text. The context carries a clipboard writer that can be called from a task: it posts
 * the write to the shell's main context and blocks on a future for the answer.
 */
#include "app/browser_commands.h"

#include <future>

#include "bridge/installation.h"
#include "json/write.h"

namespace kivo::app {
namespace {

constexpr std::string_view kFilesMissing = "The extension files are missing.";

// The clipboard belongs to the main context; a task asks there and waits for the answer.
std::expected<void, std::string> write_clipboard_from_task(platform::Shell& shell, std::string text) {
  // The promise is shared so the posted closure can hold it alongside this function. The closure
  // captures the shell by reference, so the shell must outlive the posted call.
  auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answer = promise->get_future();
  shell.post([&shell, promise, text = std::move(text)] { promise->set_value(shell.write_clipboard(text)); });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("The clipboard could not be reached."));
  }
}

bridge::InstallContext install_context(AppContext& ctx) {
  auto& st = *ctx.state;
  bridge::InstallContext install;
  install.places = st.bridge_config.places;
  install.seen = st.extensions.get();
  install.stores = &st.store_urls;
  install.info_url = st.bridge_config.store_info_url;
  install.resource_dir = st.bridge_config.resource_dir;
  install.data_dir = st.bridge_config.data_dir;
  install.pairing_key = st.bridge_config.pairing_key;
  // The lambda copies the shared shell pointer, so the writer stays usable for as long as the
  // context holding it lives.
  install.write_clipboard = [shell = ctx.shell](std::string_view text) {
    return write_clipboard_from_task(*shell, std::string(text));
  };
  return install;
}

}  // namespace

CommandOutcome browser_list(AppContext& ctx, const Args&) {
  auto install = install_context(ctx);
  return json::dump(bridge::browser_list(install));
}

CommandOutcome add_to_browser(AppContext& ctx, const Args& args) {
  auto install = install_context(ctx);
  auto result = bridge::add_to_browser(install, args.text("id"), args.text("mode"));
  if (!result) return std::unexpected(result.error());
  return json::dump(*result);
}

CommandOutcome copy_extension_path(AppContext& ctx, const Args&) {
  auto copy = bridge::user_extension_dir(install_context(ctx));
  if (!copy) return std::unexpected(copy.error());
  const auto& dir = *copy;
  // user_extension_dir gives either an error or an optional path that is empty when the extension
  // files are absent. Both cases become error text.
  if (!dir) return std::unexpected(std::string(kFilesMissing));
  if (auto copied = ctx.shell->write_clipboard(*dir); !copied) return std::unexpected(copied.error());
  return ok_text(*dir);
}

CommandOutcome open_extension_folder(AppContext& ctx, const Args&) {
  auto copy = bridge::user_extension_dir(install_context(ctx));
  if (!copy) return std::unexpected(copy.error());
  const auto& dir = *copy;
  if (!dir) return std::unexpected(std::string(kFilesMissing));
  if (auto opened = ctx.shell->open_path(*dir); !opened) return std::unexpected(opened.error());
  return ok_null();
}

}  // namespace kivo::app
