#pragma once
// The settings and the followed channels kept on disk as the program holds them: every second,
// settings.json and follows.json are written again when another program emptied, replaced, removed
// or closed them to this account (the download list's files have the same check on the saver's
// beat, queue/download_manager.h). A kill meanwhile then loses neither.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "clock/ticker.h"
#include "follow/store.h"
#include "queue/download_manager.h"

namespace kivo::app {

inline constexpr std::chrono::seconds kStateFileUpkeepEvery{1};

// Checks both files every kStateFileUpkeepEvery until `stop`, the settings while the manager lives;
// `also` (when given) runs on the same beat.
std::unique_ptr<clock::Ticker> start_state_file_upkeep(std::weak_ptr<queue::DownloadManager> m,
                                                       std::shared_ptr<follow::FollowStore> follows,
                                                       std::stop_token stop, std::function<void()> also = {});

}  // namespace kivo::app
