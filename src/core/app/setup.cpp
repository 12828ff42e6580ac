#include "app/setup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/app_config.h"
#include "app/app_update.h"
#include "app/autostart.h"
#include "app/bridge_host.h"
#include "app/deep_links.h"
#include "app/main_window.h"
#include "app/search_commands.h"
#include "app/state_file_upkeep.h"
#include "app/tools_commands.h"
#include "app/update_loop.h"
#include "bridge/pairing.h"
#include "convert/hw_probe.h"
#include "follow/checker.h"
#include "follow/store.h"
#include "fs/private_folder.h"
#include "fs/state_file.h"
#include "json/parse.h"
#include "kivo_version.h"
#include "platform/os/folders.h"
#include "platform/os/program_image.h"
#include "queue/job_commands.h"
#include "queue/job_temp.h"
#include "queue/pump.h"
#include "queue/run_outcome.h"
#include "settings/settings.h"
#include "tools/program_install.h"
#include "workers/analysis.h"
#include "workers/job_worker.h"

namespace kivo::app {
namespace {

// The running program and how to start its next version: the same path (the whole program folder
// is swapped) with the same arguments.
std::shared_ptr<SelfUpdate> self_update(const AppState& state, const std::vector<std::string>& args) {
  auto self = std::make_shared<SelfUpdate>();
  self->updater =
      tools::updater_settings_from_environment(state.tools->server, std::string(kDefaultUpdatePubkey), state.data_dir);
  self->running_version = kVersion;
  self->user_agent = std::string("KIVO-Video-Dizadidoru/") + kVersion;
  if (auto program = platform::os::running_program_path()) {
    self->program = *program;
    tools::remove_install_leftovers(tools::program_folder_of(*program));
  }
  self->restart = [program = self->program, args] { return platform::os::exec_program(program, args); };
  return self;
}

}  // namespace

std::expected<std::filesystem::path, std::string> data_folder() {
  auto root = platform::os::user_data_root();
  if (!root) return std::unexpected(root.error());
  return *root / kAppId;
}

std::filesystem::path default_download_folder(const std::filesystem::path& data_dir) {
  if (auto downloads = platform::os::downloads_folder()) return *downloads / kProductName;
  return data_dir / kProductName;
}

std::expected<std::shared_ptr<AppState>, std::string> setup_app(std::shared_ptr<platform::Shell> shell,
                                                                const std::vector<std::string>& args,
                                                                std::function<void()> keep_instance_lock) {
  auto data_dir = data_folder();
  if (!data_dir) return std::unexpected(data_dir.error());
  // Only this account may enter it (links in it carry tokens), also when it was made open before.
  if (auto made = fs::make_private_folder(*data_dir); !made) return std::unexpected(made.error());

  apply_search_sites_override();
  const auto tools_dir = *data_dir / "bin";
  const auto settings_path = *data_dir / "settings.json";
  settings::Settings settings = settings::load_settings(settings_path, default_download_folder(*data_dir));
  first_run_autostart(settings, settings_path);

  auto state = std::make_shared<AppState>();
  state->data_dir = *data_dir;
  state->downloads = queue::new_download_manager(shell, tools_dir, *data_dir, std::move(settings), settings_path);
  queue::set_run_worker(*state->downloads, workers::job_thread);
  queue::set_window_opener(*state->downloads, [shell, weak = std::weak_ptr(state)] {
    show_main_window(AppContext{shell, weak.lock(), nullptr});
  });
  workers::sweep_tmp_folder(*data_dir);
  // What a quit or a crash left in the jobs' temporary folders goes, on a thread of its own: a
  // folder may be on a slow or a gone disk. It asks the list about the folders it finds there
  // only, and holds no copy of it.
  {
    const std::filesystem::path download_dir = queue::settings_snapshot(*state->downloads).downloadDir;
    auto folders = state->downloads->with_jobs(
        [&](const queue::JobQueue& q) { return queue::temp_sweep_folders(q.jobs.all(), download_dir); });
    std::thread([folders = std::move(folders), boundary = queue::new_job_id(*state->downloads),
                 weak = std::weak_ptr(state->downloads)] {
      queue::clear_left_temp_folders(folders, boundary, [&](std::vector<std::string>& found) {
        auto m = weak.lock();
        if (!m) {
          found.clear();  // the program ends: nothing is known of the list
          return;
        }
        m->with_jobs([&](const queue::JobQueue& q) {
          queue::keep_out_going_on(q.jobs.all(), found);
          // A job removed while its run goes on is no longer listed: its run still writes there.
          std::erase_if(found, [&](const std::string& id) { return q.running.contains(id); });
        });
      });
    }).detach();
  }
  state->tools = tools::new_tools_state(tools_dir, std::string("KIVO-Video-Dizadidoru/") + kVersion,
                                         tools::maker_server_from_environment("https://" + std::string(kMakerHost)));
  // The encoder is known before the first conversion needs it; the wait keeps it off the start.
  if (tools::tools_ready(*state->tools)) convert::hw_probe_thread(tools_dir, std::chrono::seconds(3));
  state->extensions = bridge::load_extension_seen(*data_dir / "extensions.json");
  state->bridge_config = bridge::bridge_config_from_environment(
      "https://" + std::string(kMakerHost) + "/downloads/info.json", platform::os::resource_folder(kShareFolder));
  state->bridge_config.data_dir = *data_dir;
  if (auto key = bridge::load_pairing_key(*data_dir)) {
    state->bridge_config.pairing_key = std::move(*key);
  } else {
    std::fprintf(stderr, "bridge: %s\n", key.error().c_str());
  }
  // A browser that loaded this account's copy of the extension gets the program's own files
  // again at its next start.
  if (auto source = bridge::extension_dir(state->bridge_config.resource_dir);
      source && !state->bridge_config.pairing_key.empty() &&
      std::filesystem::exists(*data_dir / "extension")) {
    (void)bridge::write_extension_copy(*source, *data_dir, state->bridge_config.pairing_key);
  }
  state->follows = follow::load_follows(*data_dir);
  start_bridge(shell, state);

  state->self_update = self_update(*state, args);

  resume_after_update(*state);

  const AppContext ctx{shell, state, nullptr};
  const bool minimized = std::find(args.begin(), args.end(), "--minimized") != args.end();
  if (!minimized) show_main_window(ctx);
  // The first paint needs neither the tray nor the link scheme's desktop files.
  shell->after_page_load([shell, weak = std::weak_ptr(state)] {
    auto state = weak.lock();
    if (!state) return;
    register_url_scheme();
    if (auto tray = build_tray(AppContext{shell, state, nullptr}); !tray) {
      std::fprintf(stderr, "%s could not start: The tray icon could not be built: %s\n", kProductName,
                   tray.error().c_str());
      shell->quit(1);
    }
  });
  handle_deep_links(ctx, args);
  state->scheduler = queue::start_scheduler(state->downloads, state->stop.get_token());
  state->auto_update = start_auto_update(ctx);
  state->follow_checker =
      follow::start_follow_checker(state->follows, state->downloads, shell, state->stop.get_token());
  state->tools_upkeep = start_tools_maintenance(ctx);
  // One beat keeps every file the program holds at its name: the state files, and the lock that
  // keeps one program to the data folder.
  auto checks = state_file_checks(*state->downloads, state->follows);
  if (keep_instance_lock) checks.push_back(std::move(keep_instance_lock));
  start_state_file_upkeep(*state->downloads, std::move(checks), state->stop.get_token());
  return state;
}

void resume_after_update(AppState& state) {
  const auto file = state.data_dir / "resume-after-update.json";
  auto bytes = fs::read_whole(file);
  if (!bytes) return;
  std::error_code ec;
  std::filesystem::remove(file, ec);  // before parsing, so a damaged list goes too

  std::vector<std::string> ids;
  if (auto value = json::parse_strict(*bytes); value && value->is_array()) {
    for (const auto& item : *value) {
      if (!item.is_string()) {
        ids.clear();
        break;
      }
      ids.push_back(item.get<std::string>());
    }
  }
  for (const auto& id : ids) queue::resume_job(*state.downloads, id);
}

}  // namespace kivo::app
