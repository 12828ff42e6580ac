#include "workers/engine_args.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <fmt/format.h>

#include "programs/engine_command.h"
#include "queue/job_temp.h"
#include "queue/name_room.h"
#include "text/clean.h"
#include "text/sections.h"
#include "url/url.h"
#include "workers/analysis.h"
#include "workers/youtube_hosts.h"

namespace kivo::workers {
namespace {

// The progress markers the output tracker reads back.
const std::vector<std::string> kMarkerArgs = {
    "--print", "before_dl:[qtltitle] %(title)s",
    "--print", "before_dl:[qtlthumb] %(thumbnail)s",
    "--print", "before_dl:[qtlsite] %(extractor_key)s|%(duration)s",
    "--print", "before_dl:[qtlfmt] %(format_id)s|%(filesize,filesize_approx)s",
    "--print", "after_move:[qtlfile] %(filepath)s",
    "--progress-template",
    "download:[qtl] %(progress.status)s|%(progress.downloaded_bytes)s|%(progress.total_bytes)s|"
    "%(progress.total_bytes_estimate)s|%(progress.speed)s|%(progress.eta)s",
    "--progress-template", "postprocess:[qtlpp] %(progress.status)s|%(progress.postprocessor)s",
};

const std::vector<std::string> kFixedArgs = {
    "--newline", "--progress", "--progress-delta", "0.5", "--no-simulate", "--no-playlist", "--no-mtime",
    "--no-overwrites", "--retries", "10", "--fragment-retries", "10", "-N", "8",
};

// The title as file names carry it, in a field of its own, so that the title the job shows and the
// file's tags stay as they are. The engine turns each of " * : < > ? | / \ into a look-alike of
// three bytes after the template's byte cut, and keeps a leading dot: with the same look-alikes put
// in before the cut (and a colon between digits made '_', as the engine does first), what the
// engine still changes only makes the name shorter, the cut holds, and the file is never hidden.
constexpr std::string_view kFileTitle = "kivo_file_title";
std::vector<std::string> file_title_args() {
  const std::string field(kFileTitle);
  std::vector<std::string> args = {"--parse-metadata", "title:(?s)(?P<" + field + ">.*)"};
  auto replace = [&](std::string pattern, std::string with) {
    args.insert(args.end(), {"--replace-in-metadata", field, std::move(pattern), std::move(with)});
  };
  replace("(?<=[0-9]):(?=[0-9])", "_");
  static constexpr std::pair<std::string_view, std::string_view> kLookAlikes[] = {
      {"\"", "\uFF02"}, {"\\*", "\uFF0A"}, {":", "\uFF1A"}, {"<", "\uFF1C"}, {">", "\uFF1E"},
      {"\\?", "\uFF1F"}, {"\\|", "\uFF5C"}, {"/", "\u29F8"}, {"\\\\", "\u29F9"},
  };
  for (const auto& [pattern, with] : kLookAlikes) replace(std::string(pattern), std::string(with));
  // Dots and white space in front would hide the file; control characters there are dropped by
  // the engine, so they go with them. A title made only of these leaves "download".
  replace("\\A[\\s.\\x00-\\x1f\\x7f]+", "");
  replace("\\A\\Z", "download");
  return args;
}

unsigned turbo_connections(const settings::Settings& s) { return std::clamp<unsigned>(s.connections, 2, 16); }

// "res", or "res:<height>" from a quality such as "720" or "720p", with the H.264 preference.
std::string sort_text(const queue::Job& job, const settings::Settings& s) {
  std::string sort = "res";
  if (!job.quality.empty() && job.quality != "best") {
    std::string_view height = job.quality;
    while (height.ends_with('p')) height.remove_suffix(1);
    sort += ":" + std::string(height);
  }
  if (s.preferH264) sort += ",vcodec:h264,acodec:aac";
  return sort;
}

void append(std::vector<std::string>& args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more.begin(), more.end());
}

void append_format_args(std::vector<std::string>& args, const queue::Job& job, const settings::Settings& s) {
  if (job.kind == "audio") {
    append(args, {"-f", "ba/b", "-x"});
    if (job.format == "m4a") {
      append(args, {"--audio-format", "m4a", "-S", "+res,acodec:aac"});
    } else if (job.format == "best") {
      append(args, {"--audio-format", "best", "-S", "+res"});
    } else {
      append(args, {"--audio-format", "mp3", "--audio-quality", "0", "-S", "+res"});
    }
    append(args, {"--embed-metadata", "--embed-thumbnail"});
    return;
  }
  const std::string container = job.format == "mkv" ? "mkv" : "mp4";
  append(args, {"-f", "bv*+ba/b", "-S", sort_text(job, s), "--merge-output-format", container, "--remux-video",
                container, "--embed-metadata"});
  if (job.subs) append(args, {"--write-subs", "--embed-subs", "--sub-langs", s.subLangs});
}

}  // namespace

bool use_turbo(const programs::Folders& folders, const queue::Job& job, const settings::Settings& settings) {
  if (!settings.turbo || settings.connections < 2 || job.noTurbo || !job.section.empty() ||
      is_youtube_host(job.url))
    return false;
  std::error_code ec;
  return std::filesystem::exists(programs::tool_path(folders.tools, "aria2c"), ec);
}

std::size_t engine_title_bytes(std::size_t room, bool section) {
  const std::size_t cut = section ? 140 : 150;
  const std::size_t short_by = room < text::kCommonNameBytes ? text::kCommonNameBytes - room : 0;
  return cut > short_by ? cut - short_by : 0;
}

EngineArgsContext engine_args_context(const programs::Folders& folders, const queue::Job& job,
                                      const settings::Settings& settings) {
  return EngineArgsContext{programs::ytdlp_base_args(folders, settings, job.cookieFile),
                           queue::job_temp_dir(job.dir, job.id), use_turbo(folders, job, settings),
                           is_info_fresh(job.infoFile), queue::job_name_room(job)};
}

std::vector<std::string> engine_download_args(const queue::Job& job, const settings::Settings& settings,
                                              const EngineArgsContext& context) {
  std::vector<std::string> args = context.base;
  args.insert(args.end(), kFixedArgs.begin(), kFixedArgs.end());
  append(args, {"-P", context.temp_dir.string()});
  if (auto section = text::parse_section(job.section)) {
    const auto [start, end] = *section;
    append(args, {"--download-sections", fmt::format("*{:.3f}-{:.3f}", start, end), "-o",
                  fmt::format("%({}).{}B ({}).%(ext)s", kFileTitle, engine_title_bytes(context.name_room, true),
                              text::section_label(start, end))});
  } else {
    append(args, {"-o", fmt::format("%({}).{}B.%(ext)s", kFileTitle, engine_title_bytes(context.name_room, false))});
  }
  const auto title_args = file_title_args();
  args.insert(args.end(), title_args.begin(), title_args.end());
  args.insert(args.end(), kMarkerArgs.begin(), kMarkerArgs.end());
  append_format_args(args, job, settings);
  if (context.turbo) {
    const unsigned n = turbo_connections(settings);
    append(args, {"--downloader", "aria2c", "--downloader", "dash,m3u8:native", "--downloader-args",
                  fmt::format("aria2c:-x {0} -s {0} -k 1M --file-allocation=none --console-log-level=warn "
                              "--max-tries=5 --retry-wait=2",
                              n)});
  }
  if (settings.speedLimitKb > 0) append(args, {"--limit-rate", fmt::format("{}K", settings.speedLimitKb)});
  if (!job.referer.empty() && url::is_web_link(job.referer)) append(args, {"--referer", job.referer});
  if (context.info_fresh) {
    append(args, {"--load-info-json", job.infoFile});
  } else {
    append(args, {"--", job.url});
  }
  return args;
}

void clear_aria2_leftovers(const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<std::filesystem::path> controls;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".aria2") controls.push_back(it->path());
  for (const auto& control : controls) {
    auto partial = control;
    partial.replace_extension();
    std::filesystem::remove(partial, ec);
    std::filesystem::remove(control, ec);
  }
}

bool clear_engine_parts(const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<std::filesystem::path> parts;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The record of the fragments in a part (".ytdl") stays: finding no part beside it, the engine
    // starts again from the first fragment and writes the record over. Removed and made anew, that
    // record (which the engine writes over after each fragment) has hung the FUSE FAT driver.
    if (name.ends_with(".part") || name.find(".part-Frag") != std::string::npos) parts.push_back(it->path());
  }
  bool removed = false;
  for (const auto& part : parts)
    if (std::filesystem::remove(part, ec)) removed = true;
  return removed;
}

}  // namespace kivo::workers
