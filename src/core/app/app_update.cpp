/*
 * Carries out the self-update: the resume list on disk, the one-install claim flag, and the
 * install-then-restart sequence. install_and_restart calls save_resume_list first, so the ids are
 * written and the queue is held before the program folder is touched. On failure it deletes the
 * list, releases the queue with those ids and ends the claim, which the caller must already hold
 * through claim_install.
 */
#include "app/app_update.h"

#include <algorithm>

#include "fs/state_file.h"
#include "json/parse.h"
#include "json/write.h"
#include "queue/job_commands.h"
#include "tools/program_install.h"

namespace kivo::app {
namespace {

std::filesystem::path resume_list_path(const AppState& state) { return state.data_dir / "resume-after-update.json"; }

// A missing or unparsable file, or one that is not an array, gives an empty list. A single
// non-string entry discards the whole list rather than keeping part of it.
std::vector<std::string> read_resume_list(const std::filesystem::path& file) {
  std::vector<std::string> ids;
  auto bytes = fs::read_whole(file);
  if (!bytes) return ids;
  auto value = json::parse_strict(*bytes);
  if (!value || !value->is_array()) return ids;
  for (const auto& item : *value) {
    if (!item.is_string()) return {};
    ids.push_back(item.get<std::string>());
  }
  return ids;
}

}  // namespace

std::expected<tools::AppUpdater, std::string> build_updater(const SelfUpdate& self) {
  return tools::AppUpdater::build(self.updater, self.running_version, self.user_agent);
}

std::vector<std::string> save_resume_list(AppState& state) {
  const auto file = resume_list_path(state);
  std::vector<std::string> ids = read_resume_list(file);
  // Ids from an earlier attempt stay first, and current ids are appended only when not already
  // listed, so repeated attempts never duplicate an id.
  for (auto& id : queue::active_job_ids(*state.downloads))
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  json::Value list = json::Value::array();
  for (const auto& id : ids) list.push_back(id);
  (void)fs::write_replacing(file, json::dump(list));  // a failed write only means these jobs stay paused after the restart
  queue::hold_queue(*state.downloads);
  return ids;
}

bool claim_install(SelfUpdate& self) { return !self.installing.exchange(true); }

void end_install(SelfUpdate& self) { self.installing.store(false); }

std::string install_and_restart(AppState& state, SelfUpdate& self, tools::UpdatePackage package) {
  const auto resume_ids = save_resume_list(state);
  const auto where = tools::program_folder_of(self.program);
  std::string failure;
  auto installed = tools::install_program_package(package, where);
  package = {};  // unpacked or refused: its file is of no further use
  if (!installed) {
    failure = installed.error();
  } else {
    failure = "The new version could not be started: " + self.restart();
    if (auto undone = tools::undo_program_install(where, *installed); !undone) failure += " (" + undone.error() + ")";
  }
  std::error_code ec;
  std::filesystem::remove(resume_list_path(state), ec);
  queue::release_queue(*state.downloads, resume_ids);
  end_install(self);
  return failure;
}

}  // namespace kivo::app
