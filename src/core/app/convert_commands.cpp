/*
 * Turns the page's converter requests into work: convert_media builds a ConversionRequest from a
 * finished job or a picked path and passes it to the download manager, and media_info checks one
 * file and then probes it.
 */
#include "app/convert_commands.h"

#include <filesystem>

#include "convert/conversion_job.h"
#include "convert/media_probe.h"
#include "fs/paths.h"
#include "queue/download_manager.h"

namespace kivo::app {

CommandOutcome convert_media(AppContext& ctx, const Args& args) {
  auto& downloads = *ctx.state->downloads;
  convert::ConversionRequest request;
  request.preset = args.text("preset");
  request.section = args.optional_text("section");
  std::optional<queue::Job> job;
  // An id that names no job leaves job empty, so the call falls back to path; a known job wins
  // even when a path is also given.
  if (const auto& id = args.optional_text("id")) job = queue::get_job(downloads, *id);
  if (job) {
    request.source = job->file;
    request.job_file = true;
    if (!job->thumbnail.empty()) request.thumbnail = job->thumbnail;
    request.duration = job->duration;
  } else if (const auto& path = args.optional_text("path")) {
    request.source = *path;
  } else {
    return std::unexpected(std::string("No file selected."));
  }
  auto id = convert::create_conversion_job(downloads, request);
  if (!id) return std::unexpected(id.error());
  return ok_text(*id);
}

CommandOutcome media_info(AppContext& ctx, const Args& args) {
  const std::string& path = args.text("path");
  // A relative path is refused before the disk is touched, since it would name a file relative to
  // the working folder.
  if (!fs::is_absolute(path)) return std::unexpected(std::string(convert::kNotAFullPath));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected(std::string("The file was moved or deleted."));
  const auto info = convert::probe_media(ctx.state->downloads->folders().tools, path);
  // A size that cannot be read is reported as 0 instead of failing the command.
  const auto size = std::filesystem::file_size(path, ec);
  return convert::media_info_json(path, info, ec ? 0 : size);
}

}  // namespace kivo::app
