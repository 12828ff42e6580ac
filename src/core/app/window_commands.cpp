#include "app/window_commands.h"

#include <future>
#include <thread>

#include "app/autostart.h"
#include "app/deep_links.h"
#include "app/main_window.h"
#include "json/write.h"
#include "platform/os/process.h"
#include "queue/download_manager.h"
#include "queue/pump.h"
#include "text/unicode.h"

namespace kivo::app {
namespace {

// The system's own programs for the after-done actions, argv only.
std::optional<platform::os::Command> power_command(std::string_view action) {
  platform::os::Command command;
  command.program = "systemctl";
  if (action == "sleep") command.args = {"suspend"};
  else if (action == "shutdown") command.args = {"poweroff"};
  else return std::nullopt;
  return command;
}

// Asks the shell on the main context and waits for its one answer; a dropped answer counts as
// nothing chosen.
template <class Answer, class Ask>
Answer ask_main(platform::Shell& shell, Ask ask, Answer nothing) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  shell.post([&shell, ask, promise] { ask(shell, [promise](Answer answer) { promise->set_value(std::move(answer)); }); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return nothing;
  }
}

CommandOutcome path_or_null(const std::optional<std::string>& path) {
  if (!path) return ok_null();
  return ok_text(text::to_valid_utf8(*path));
}

}  // namespace

CommandOutcome quit_app(AppContext& ctx, const Args&) {
  quit_application(ctx);
  return ok_null();
}

CommandOutcome take_pending(AppContext& ctx, const Args&) {
  json::Value list = json::Value::array();
  for (auto& record : app::take_pending(*ctx.state)) list.push_back(std::move(record));
  return json::dump(list);
}

CommandOutcome get_autostart(AppContext&, const Args&) { return std::string(autostart_enabled() ? "true" : "false"); }

CommandOutcome set_autostart(AppContext&, const Args& args) {
  if (auto applied = apply_autostart(args.boolean("enabled")); !applied) return std::unexpected(applied.error());
  return std::string(autostart_enabled() ? "true" : "false");
}

CommandOutcome power_action(AppContext& ctx, const Args& args) {
  auto& downloads = *ctx.state->downloads;
  settings::Settings settings = queue::settings_snapshot(downloads);
  settings.afterDone.clear();
  // The action goes ahead, and is not asked for again, whatever the disk says.
  (void)downloads.settings().apply(std::move(settings));
  (void)queue::save_jobs(downloads);

  const auto& action = args.text("action");
  if (action == "close") {
    ctx.shell->quit(0);
    return ok_null();
  }
  auto command = power_command(action);
  if (!command) return std::unexpected(std::string("Unknown action"));
  command->outlives_program = true;  // started from a pool thread that may end before it
  auto child = platform::os::spawn(*command);
  if (!child) return std::unexpected(child.error());
  // Nobody waits for the action; a thread only reaps the child once it ends.
  std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
  return ok_null();
}

CommandOutcome pick_folder(AppContext& ctx, const Args&) {
  return path_or_null(ask_main<std::optional<std::string>>(
      *ctx.shell, [](platform::Shell& shell, auto done) { shell.pick_folder(std::move(done)); }, std::nullopt));
}

CommandOutcome pick_media_file(AppContext& ctx, const Args&) {
  return path_or_null(ask_main<std::optional<std::string>>(
      *ctx.shell, [](platform::Shell& shell, auto done) { shell.pick_media_file(std::move(done)); }, std::nullopt));
}

CommandOutcome pick_media_files(AppContext& ctx, const Args&) {
  auto files = ask_main<std::vector<std::string>>(
      *ctx.shell, [](platform::Shell& shell, auto done) { shell.pick_media_files(std::move(done)); }, {});
  json::Value list = json::Value::array();
  for (const auto& file : files) list.push_back(text::to_valid_utf8(file));
  return json::dump(list);
}

}  // namespace kivo::app
