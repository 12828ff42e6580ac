#include "queue/pump.h"

namespace kivo::queue {

// Jobs do not run yet: the download worker arrives with the download road.
void pump_queue(DownloadManager&) {}

}  // namespace kivo::queue

namespace kivo::queue {

void update_taskbar_progress(DownloadManager&) {}

}  // namespace kivo::queue
