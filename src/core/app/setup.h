#pragma once
// Start-up: the data folder, the order in which every part of the program is built, and the
// downloads an update interrupted. Main context.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "platform/shell.h"

namespace kivo::app {

// The data folder: the user's data root joined with the application id.
std::expected<std::filesystem::path, std::string> data_folder();
// The user's Downloads folder joined with the product name; under the data folder when there is
// no Downloads folder.
std::filesystem::path default_download_folder(const std::filesystem::path& data_dir);

// Builds the application state; an error means the program cannot start. `keep_instance_lock`,
// when given, runs on the state files' beat (the one-program lock is kept at its name as they are).
std::expected<std::shared_ptr<AppState>, std::string> setup_app(std::shared_ptr<platform::Shell> shell,
                                                                const std::vector<std::string>& args,
                                                                std::function<void()> keep_instance_lock = {});

// Queues again the jobs named in resume-after-update.json, then deletes the file.
void resume_after_update(AppState& state);

}  // namespace kivo::app
