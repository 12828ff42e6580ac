#pragma once
// The jobs part of the get_state text, kept between calls as each job's record under its version
// (queue/job_list.h): a call copies under the queue lock only the jobs changed since the last one
// and writes only those again, so a long list is neither copied nor written whole each time.
// Main context (one call at a time).
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "queue/download_manager.h"

namespace kivo::app {

class StateRecords {
 public:
  // Appends "[...]" of the manager's jobs as they are now, each record with its keys in byte order,
  // and leaves `room` more bytes of capacity after it for what follows.
  void append_jobs(const std::shared_ptr<queue::DownloadManager>& m, std::string& out, std::size_t room);

 private:
  struct Record {
    std::string text;
    std::uint64_t call = 0;  // the last call that used it
  };
  std::weak_ptr<queue::DownloadManager> manager_;  // whose versions the records are under
  std::unordered_map<std::uint64_t, Record> records_;
  std::uint64_t calls_ = 0;
};

}  // namespace kivo::app
