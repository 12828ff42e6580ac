#pragma once
// Creating a conversion job: a job of kind "convert" that waits in the download queue like a
// download and is carried out by the conversion run. Any thread (the convert_media command runs
// it on the main context).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "queue/download_manager.h"

namespace kivo::convert {

// What to convert and how. `thumbnail` and `duration` come from the download the file came from.
struct ConversionRequest {
  std::string source;  // the file's path, as given
  std::string preset;  // a preset id
  std::optional<std::string> thumbnail;
  double duration = 0;
  std::optional<std::string> section;  // "start-end" in seconds; one that does not read is dropped
  bool job_file = false;  // the source is a listed job's own file, not a path the caller typed
};

// A relative path would name a file in whatever folder the program was started from.
inline constexpr std::string_view kNotAFullPath = "Give the file's full path, starting with \"/\".";

// Appends the job at the end of the list, emits it, saves jobs.json and pumps; gives its id.
// Fails with "Unknown format.", kNotAFullPath (for a path the caller typed) or "The file was moved
// or deleted." and then changes nothing.
std::expected<std::string, std::string> create_conversion_job(queue::DownloadManager& m, const ConversionRequest& request);

// The job create_conversion_job adds, built at `now_ms` with id `id` (the preset must exist).
queue::Job conversion_job(const ConversionRequest& request, std::string id, std::int64_t now_ms);

}  // namespace kivo::convert
