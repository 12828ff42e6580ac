#pragma once
// The engine's command lines. Any thread.
#include <string>
#include <vector>

#include "app/settings.h"
#include "queue/download_manager.h"

namespace kivo::workers {

// The leading arguments of every engine run: no config, UTF-8, the cache and tools folders, the
// script runtime when installed, and the cookies (a cookie file when it exists, else the browser
// named in the settings).
std::vector<std::string> ytdlp_base_args(const queue::DownloadManager& m, const app::Settings& settings,
                                         const std::string& cookie_path);

}  // namespace kivo::workers
