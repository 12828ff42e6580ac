/*
 * Turns a conversion request into a queued job. create_conversion_job rejects an unknown preset or
 * a missing or irregular source before changing anything. It then builds the job with a fresh id
 * and the current time, appends it and pumps the queue. The output file is placed beside the
 * source.
 */
#include "convert/conversion_job.h"

#include <cmath>
#include <fmt/format.h>
#include <system_error>

#include "clock/clock.h"
#include "convert/presets.h"
#include "fs/paths.h"
#include "queue/pump.h"
#include "text/sections.h"

namespace kivo::convert {

namespace fs = std::filesystem;

queue::Job conversion_job(const ConversionRequest& request, std::string id, std::int64_t now_ms) {
  // Dereferenced without a check, so the preset must exist. create_conversion_job verifies this
  // first.
  const ConversionPreset& preset = *find_preset(request.preset);
  const fs::path source(request.source);
  std::string section, label;
  if (request.section) {
    auto span = text::parse_section(*request.section);
    // An unreadable or open-ended section leaves both strings empty, so the whole file is
    // converted and the name gets no label. A span from 5 to 12.5 seconds is stored as
    // "5.000-12.500".
    if (span && std::isfinite(span->second)) {
      section = fmt::format("{:.3f}-{:.3f}", span->first, span->second);
      label = text::section_label(span->first, span->second);
    }
  }
  std::string name = output_file_name(source, preset, label);
  queue::Job job;
  job.id = std::move(id);
  job.url = request.source;
  job.title = name;
  job.thumbnail = request.thumbnail.value_or("");
  job.site = "Converter";
  job.duration = request.duration;
  job.kind = "convert";
  job.format = std::string(preset.id);
  job.dir = source.parent_path().string();
  job.fileName = std::move(name);
  job.sourceFile = request.source;
  job.section = std::move(section);
  job.progress = 0.0;
  job.eta = -1;
  job.created = now_ms;
  return job;
}

std::expected<std::string, std::string> create_conversion_job(queue::DownloadManager& m,
                                                              const ConversionRequest& request) {
  if (!find_preset(request.preset)) return std::unexpected(std::string("Unknown format."));
  const std::string gone = "The file was moved or deleted.";
  // A job without a file (not downloaded yet, or stored without a full path) has none to convert.
  if (!kivo::fs::is_absolute(request.source))
    return std::unexpected(request.job_file ? gone : std::string(kNotAFullPath));
  std::error_code ec;
  // A folder, a FIFO or a device is not something to convert.
  if (!fs::is_regular_file(request.source, ec)) return std::unexpected(gone);

  queue::Job job = conversion_job(request, queue::new_job_id(m), clock::now_ms());
  // If the save fails, its error is returned and the queue is not pumped.
  if (auto saved = queue::change_jobs(m, [&](queue::ListChange& c) { c.append({job}); }); !saved)
    return std::unexpected(saved.error());
  queue::pump_queue(m);
  return job.id;
}

}  // namespace kivo::convert
