/*
 * Turns queue changes into page events through the manager's shell, and sends nothing when there
 * is no shell; show_stage edits the job under the queue lock, then emits its copy after the lock
 * is released.
 */
#include "queue/events.h"

#include "json/write.h"

namespace kivo::queue {

void emit_job(DownloadManager& m, const Job& job) {
  if (m.shell()) m.shell()->emit("job", json::write_record(job));
}

void emit_job_removed(DownloadManager& m, std::string_view id) {
  std::string payload;
  json::append_string(payload, id);
  if (m.shell()) m.shell()->emit("job-removed", std::move(payload));
}

void show_stage(DownloadManager& m, std::string_view id, std::string_view stage) {
  if (auto copy = update_job(m, id, [&](Job& j) { j.stage = std::string(stage); })) emit_job(m, *copy);
}

}  // namespace kivo::queue
