#pragma once
// The jobs part of the get_state text, kept between calls as each job's record under its version
// (queue/job_list.h): a call copies under the queue lock only the jobs changed since the last one
// and writes only those again, so a long list is neither copied nor written whole each time. The
// records are kept in ASCII (json::make_ascii), as the whole answer is written: the window's page
// takes it as it stands instead of a converted copy.
// Any thread: calls take turns.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "queue/download_manager.h"

namespace kivo::app {

class StateRecords {
 public:
  // Appends "[...]" of the manager's jobs as they are now, each record with its keys in byte order,
  // and leaves `room` more bytes of capacity after it for what follows.
  void append_jobs(const std::shared_ptr<queue::DownloadManager>& m, std::string& out, std::size_t room);
  // Writes the records of the jobs as they are now without an answer, so that the first get_state
  // after a start, on a long list, finds them written.
  void prepare(const std::shared_ptr<queue::DownloadManager>& m);

 private:
  // Brings the records up to the manager's jobs; gives their versions in list order and their
  // total length.
  std::vector<std::uint64_t> update(const std::shared_ptr<queue::DownloadManager>& m, std::size_t& total);

  struct Record {
    std::string text;
    std::uint64_t call = 0;  // the last call that used it
  };
  std::weak_ptr<queue::DownloadManager> manager_;  // whose versions the records are under
  std::unordered_map<std::uint64_t, Record> records_;
  std::uint64_t calls_ = 0;
  std::mutex mutex_;  // one call at a time
};

}  // namespace kivo::app
