/*
 * Job and NewJob are plain structs whose RecordInfo specializations below list each member under
 * its JSON key; the json record code uses these tables to read and write both types. EnumInfo
 * gives JobStatus its text names. kind_of maps a job's `kind` text to a JobKind, and is_active
 * relies on the enumerators' order. Any member added to Job or NewJob needs a matching entry in
 * its fields tuple, or it is not read or written.
 */
#pragma once
// The download record, its status, and the request to add one. Plain values. Any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.h"

namespace kivo::queue {

// The order matters: the active statuses are exactly those before `paused`.
enum class JobStatus : std::uint8_t { queued, running, processing, paused, done, error, canceled, scheduled };

// True only for queued, running and processing; a status inserted before `paused` would count as
// active too.
inline bool is_active(JobStatus s) { return s < JobStatus::paused; }

// What a job is, as its `kind` text says; any other text reads as a video.
enum class JobKind : std::uint8_t { video, audio, file, torrent, convert };
// The match is exact and case-sensitive, so "Audio", "" or an unknown kind all give
// JobKind::video.
inline JobKind kind_of(std::string_view kind) {
  if (kind == "audio") return JobKind::audio;
  if (kind == "file") return JobKind::file;
  if (kind == "torrent") return JobKind::torrent;
  if (kind == "convert") return JobKind::convert;
  return JobKind::video;
}

// A queued or finished download: the request's values, its progress, and its result or error.
struct Job {
  std::string id;
  std::string url;
  std::string title;
  std::string thumbnail;
  std::string site;
  double duration = 0;
  std::string kind;
  std::string quality;
  std::string format;
  bool subs = false;
  std::string dir;
  std::string playlist;
  std::string referer;
  // A default-constructed Job (see defaults() below) starts queued, with every number zero and
  // every string empty.
  JobStatus status = JobStatus::queued;
  std::string stage;
  double progress = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double speed = 0;
  std::int64_t eta = 0;
  std::string file;
  std::string error;
  std::int64_t created = 0;
  std::int64_t finished = 0;
  std::string cookieFile;  // in memory only: read from JSON, never written
  bool noTurbo = false;
  std::string infoFile;
  std::string fileName;
  std::string sourceFile;
  std::uint8_t convLevel = 0;
  std::string section;
  bool autoDir = false;
  std::int64_t startAt = 0;

  // Compares every member, cookieFile included, even though that one is never written to JSON.
  bool operator==(const Job&) const = default;
};

// One request to add a download, from the page or the follow checker.
struct NewJob {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> thumbnail;
  std::optional<std::string> site;
  std::optional<double> duration;
  std::string kind;
  std::string quality;
  std::string format;
  bool subs = false;
  std::optional<std::string> dir;
  std::optional<std::string> playlist;
  std::optional<std::string> referer;
  std::optional<std::string> cookieRef;
  std::optional<std::string> infoRef;
  std::optional<std::string> fileName;
  std::optional<std::string> section;
  std::optional<std::int64_t> startAt;

  bool operator==(const NewJob&) const = default;
};

}  // namespace kivo::queue

template <>
struct kivo::json::EnumInfo<kivo::queue::JobStatus> {
  // Eight names in the same order as JobStatus's eight enumerators; a new status needs a name
  // added here at the same position, and the array size raised.
  static constexpr std::array<std::string_view, 8> names = {"queued", "running", "processing", "paused",
                                                            "done",   "error",   "canceled",   "scheduled"};
};

template <>
struct kivo::json::RecordInfo<kivo::queue::Job> {
  using J = kivo::queue::Job;
  static constexpr std::string_view name = "Job";
  // No array prefix is needed for a Job.
  static constexpr std::size_t min_array = 0;
  static constexpr auto fields = std::tuple{
      field("id", &J::id),
      field("url", &J::url),
      field("title", &J::title),
      field("thumbnail", &J::thumbnail),
      field("site", &J::site),
      field("duration", &J::duration),
      field("kind", &J::kind),
      field("quality", &J::quality),
      field("format", &J::format),
      field("subs", &J::subs),
      field("dir", &J::dir),
      field("playlist", &J::playlist),
      field("referer", &J::referer),
      field("status", &J::status),
      field("stage", &J::stage),
      field("progress", &J::progress),
      field("downloaded", &J::downloaded),
      field("total", &J::total),
      field("speed", &J::speed),
      field("eta", &J::eta),
      field("file", &J::file),
      field("error", &J::error),
      field("created", &J::created),
      field("finished", &J::finished),
      read_only("cookieFile", &J::cookieFile),
      field("noTurbo", &J::noTurbo),
      field("infoFile", &J::infoFile),
      field("fileName", &J::fileName),
      field("sourceFile", &J::sourceFile),
      field("convLevel", &J::convLevel),
      field("section", &J::section),
      field("autoDir", &J::autoDir),
      field("startAt", &J::startAt),
  };
  // The base a Job is built on: empty strings, zero numbers, false flags and status queued.
  static J defaults() { return J{}; }
};

template <>
struct kivo::json::RecordInfo<kivo::queue::NewJob> {
  using N = kivo::queue::NewJob;
  static constexpr std::string_view name = "NewJob";
  static constexpr std::size_t min_array = 13;  // `url` to `cookieRef`; the last four may be left off
  // Only url, kind, quality and format are marked required; the rest are optional or keep their
  // defaults, so a request may carry just those four.
  static constexpr auto fields = std::tuple{
      required("url", &N::url),
      field("title", &N::title),
      field("thumbnail", &N::thumbnail),
      field("site", &N::site),
      field("duration", &N::duration),
      required("kind", &N::kind),
      required("quality", &N::quality),
      required("format", &N::format),
      field("subs", &N::subs),
      field("dir", &N::dir),
      field("playlist", &N::playlist),
      field("referer", &N::referer),
      field("cookieRef", &N::cookieRef),
      field("infoRef", &N::infoRef),
      field("fileName", &N::fileName),
      field("section", &N::section),
      field("startAt", &N::startAt),
  };
  // Every optional empty and subs false.
  static N defaults() { return N{}; }
};
