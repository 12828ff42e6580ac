#include "app/state_file_upkeep.h"

namespace kivo::app {

std::vector<StateFileCheck> state_file_checks(queue::DownloadManager& m, std::shared_ptr<follow::FollowStore> follows) {
  // The beat runs on the manager's own thread, which ends before its settings store.
  return {[&settings = m.settings()] { settings.keep_file(); },
          [follows = std::move(follows)] { follow::keep_follows_file(*follows); }};
}

void start_state_file_upkeep(queue::DownloadManager& m, std::vector<StateFileCheck> checks, std::stop_token stop) {
  for (StateFileCheck& check : checks)
    m.add_beat_check([check = std::move(check), stop] {
      if (!stop.stop_requested()) check();
    });
}

}  // namespace kivo::app
