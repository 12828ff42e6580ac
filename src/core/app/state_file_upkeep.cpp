#include "app/state_file_upkeep.h"

namespace kivo::app {

std::unique_ptr<clock::Ticker> start_state_file_upkeep(std::weak_ptr<queue::DownloadManager> m,
                                                       std::shared_ptr<follow::FollowStore> follows,
                                                       std::stop_token stop, std::function<void()> also) {
  return std::make_unique<clock::Ticker>(
      clock::TickerTiming{.interval = kStateFileUpkeepEvery},
      [m = std::move(m), follows = std::move(follows), also = std::move(also)] {
        if (auto manager = m.lock()) manager->settings().keep_file();
        follow::keep_follows_file(*follows);
        if (also) also();
      },
      std::move(stop));
}

}  // namespace kivo::app
