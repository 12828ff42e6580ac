#pragma once
// The settings and the followed channels kept on disk as the program holds them: settings.json and
// follows.json are written again when another program emptied, removed or replaced them with
// something the next start would not read, or closed them to this account; a record the user
// wrote there by hand stays for the next start (fs/known_state_file.h). A kill meanwhile then
// loses neither. Their checks run on the beat that keeps the download list's files
// (queue/download_manager.h): one beat, one wake-up a second, for every state file.
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "follow/store.h"
#include "queue/download_manager.h"

namespace kivo::app {

// One check of a file the program keeps at its name; runs on the beat, and swallows its failures.
using StateFileCheck = std::function<void()>;

// The checks of settings.json and follows.json.
std::vector<StateFileCheck> state_file_checks(queue::DownloadManager& m, std::shared_ptr<follow::FollowStore> follows);

// Runs each of `checks`, in order, at every beat of `m`'s list files until `stop`.
void start_state_file_upkeep(queue::DownloadManager& m, std::vector<StateFileCheck> checks, std::stop_token stop);

}  // namespace kivo::app
