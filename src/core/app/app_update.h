#pragma once
// The program's own update as the commands and the automatic loop use it: building the updater
// from the application state, the resume list, and installing a verified package (one install at
// a time), which ends in a restart into the new program or, on failure, lets the paused downloads
// run again. Any thread except where said.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "tools/app_updater.h"

namespace kivo::app {

// What the program needs to update itself, set by setup.
struct SelfUpdate {
  tools::UpdaterSettings updater;
  std::string running_version;
  std::string user_agent;
  std::filesystem::path program;  // the running program, as found at start
  // Starts the new program in place of this process; returns only on failure, with the reason.
  std::function<std::string()> restart;
  std::atomic<bool> installing{false};
};

// The updater for one command or one pass of the loop.
std::expected<tools::AppUpdater, std::string> build_updater(const SelfUpdate& self);

// Adds the ids of the queued, running and processing jobs to resume-after-update.json (keeping
// the ids an earlier attempt wrote), then stops every download and holds the queue. Gives the ids
// the file now names.
std::vector<std::string> save_resume_list(AppState& state);

// The one install at a time: false (with nothing changed) while another holds it.
bool claim_install(SelfUpdate& self);
void end_install(SelfUpdate& self);
inline constexpr std::string_view kInstallRunning = "An update is already being installed.";

// Installs `package` (already verified) under a claim the caller holds. Writes the resume list,
// stops the downloads, swaps the program folder and restarts, the package's file gone before the
// restart; returns only on failure, with the user's message, after putting the old program back,
// releasing the queue with the listed jobs resumed, deleting the resume list and ending the claim.
std::string install_and_restart(AppState& state, SelfUpdate& self, tools::UpdatePackage package);

}  // namespace kivo::app
