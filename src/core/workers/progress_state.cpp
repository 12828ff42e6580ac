/*
 * Turns each output line of a download run into changes to a ProgressState, and copies that state
 * into the queue's job. handle_line passes a line to dispatch, which picks a handler by the line's
 * opening marker. Engine marker lines set the title, site, format and file. The [qtl] lines and
 * aria2c's "[#" readouts feed download_stage_label and then recompute_progress. The [qtlpp] lines
 * switch the phase to processing. Error lines and unmatched lines are kept for the failure
 * message. Byte counts are split between finished streams and the current stream, and downloaded()
 * and total() add the two with saturation; merge_state writes the result into the job when a
 * line's effect asks for a merge.
 */
#include "workers/progress_state.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "net/header.h"
#include "text/numbers.h"
#include "text/unicode.h"
#include "url/url.h"

namespace kivo::workers {
namespace {

// A torrent's readout, before the stage label: a new total (the metadata transfer gave way to the
// content) restarts the progress bar.
void torrent_before_label(ProgressState& s, std::uint64_t readout_total) {
  // This must run before download_stage_label overwrites current_total. The reset is needed
  // because recompute_progress never lowers the bar on its own: without it, 90% of a small
  // metadata transfer would stick when the content readout starts at 1%.
  if (readout_total != s.current_total) s.progress = 0;
}

// After the stage label: nothing received and nothing flowing yet reads "Finding peers…".
void torrent_after_label(ProgressState& s, std::uint64_t done, double speed) {
  // This overrides the label download_stage_label has just set, so it has to run after that call.
  if (speed == 0 && done == 0) s.stage = "Finding peers…";
}

using queue::JobStatus;

// The bar stays below 100 while lines still arrive; nothing in this file sets it higher.
constexpr double kProgressCap = 99.5;

// A number of bytes or seconds as an integer: truncated toward zero, saturating at the maximum.
template <class Int>
Int saturate(double v) {
  // One test catches zero, negatives and NaN, because every comparison with NaN is false.
  if (!(v > 0)) return 0;
  // Doubles at or above the type's maximum cannot be converted safely. For example, 1e30 bytes
  // gives the maximum instead.
  if (v >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

void append_number(std::string& out, std::uint32_t n) {
  // Ten characters hold the largest uint32_t, 4294967295, so to_chars always has room.
  char digits[10];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  // b greater than max - a is exactly the case where a + b would wrap, so the maximum is returned
  // instead.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The '|'-separated fields of a marker line. No marker reads more than six, so the rest are only
// counted: a line is split without allocating.
struct Fields {
  static constexpr std::size_t kKept = 6;
  std::array<std::string_view, kKept> kept;
  std::size_t count = 0;

  std::size_t size() const { return count; }
  std::string_view operator[](std::size_t i) const { return i < kKept ? kept[i] : std::string_view(); }
};

// Every piece counts, empty ones too: "a||b" gives three fields and "" gives one empty field. So
// count is never 0 and fields[0] can always be read. Pieces past the sixth only raise count.
Fields split_fields(std::string_view rest) {
  Fields fields;
  for (;;) {
    auto bar = rest.find('|');
    if (fields.count < Fields::kKept) fields.kept[fields.count] = rest.substr(0, bar);
    ++fields.count;
    if (bar == std::string_view::npos) return fields;
    rest.remove_prefix(bar + 1);
  }
}

// A marker field as a number; nothing for "NA", negatives, infinities and text.
std::optional<double> field_number(const Fields& fields, std::size_t i) {
  // A field past the end of the line reads as missing, the same as "NA".
  if (i >= fields.size()) return std::nullopt;
  return text::parse_non_negative(fields[i]);
}

std::optional<double> finite(std::optional<double> v) {
  // Only finite values pass, so an infinite size reads as missing rather than saturating to the
  // maximum.
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

void remember(ProgressState& s, std::string_view line) {
  // At most kRecentLines lines are kept; the oldest is dropped first.
  if (s.recent.size() >= kRecentLines) s.recent.pop_front();
  s.recent.emplace_back(line);
}

// Pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> pieces;
  // start holds npos between pieces. next_code_point moves i past one whole code point, so
  // multi-byte spaces split the text just like ASCII ones. For example, "  a b " gives "a" and
  // "b", and an empty or all-space text gives no pieces.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t at = i;
    const bool space = text::is_unicode_space(text::next_code_point(text, i));
    if (space && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::string postprocessor_stage(std::string_view name, const queue::Job& job) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNamed = {{
      {"Merger", "Merging video + audio"},
      {"EmbedThumbnail", "Adding cover art"},
      {"Metadata", "Writing tags"},
      {"EmbedSubtitle", "Adding subtitles"},
      {"VideoRemuxer", "Converting container"},
      {"MoveFiles", "Finishing"},
  }};
  static constexpr std::array<std::string_view, 6> kFixups = {"FixupStretched", "FixupTimestamp", "FixupM4a",
                                                             "FixupM3u8",      "FixupDuration",  "FixupDuplicateMoov"};
  // The audio conversion names the job's target format, for example "Converting to mp3". A name in
  // neither table is shown as it is, and an empty name gives "Processing ()".
  if (name == "ExtractAudio") return "Converting to " + job.format;
  for (const auto& [pp, stage] : kNamed)
    if (pp == name) return std::string(stage);
  if (std::find(kFixups.begin(), kFixups.end(), name) != kFixups.end()) return "Fixing file";
  return "Processing (" + std::string(name) + ")";
}

LineEffect handle_download_line(ProgressState& s, const queue::Job& job, std::string_view rest) {
  const auto fields = split_fields(rest);
  // The six fields are status, downloaded bytes, total, an estimated total, speed and eta. A
  // shorter line asks for no merge.
  if (fields.size() < 6) return {};
  const double downloaded = field_number(fields, 1).value_or(0);
  // The estimate stands in for a missing total: "downloading|500|NA|1000|…" gives 1000. If both
  // are missing the total is 0.
  const double total = field_number(fields, 2).value_or(field_number(fields, 3).value_or(0));
  if (fields[0] == "downloading") {
    const auto eta = field_number(fields, 5);
    download_stage_label(s, job, saturate<std::uint64_t>(downloaded), saturate<std::uint64_t>(total),
                         field_number(fields, 4).value_or(0), eta ? saturate<std::int64_t>(*eta) : -1);
  } else if (fields[0] == "finished") {
    // The stream's size is the largest of what the line and the last readout reported, so a
    // finished line with NA fields still counts the bytes already seen.
    const std::uint64_t size = std::max({saturate<std::uint64_t>(downloaded), saturate<std::uint64_t>(total),
                                         s.current_downloaded});
    s.finished_bytes = add_saturating(s.finished_bytes, size);
    s.finished_streams += 1;
    // Clearing the current counts after moving them into finished_bytes keeps downloaded() from
    // counting them twice.
    s.current_downloaded = s.current_total = 0;
  }
  // Other status words also reach this point, so any line with six or more fields asks for a
  // merge.
  recompute_progress(s);
  return {true, false};
}

// The engine went on from the download to its post-processing: the transfer is over, whether or
// not a finished line said so (the engine's aria2c leaves its last readout behind), so the bar
// reads the same with or without it.
void finish_transfer(ProgressState& s) {
  // This applies only when a readout left counts behind. A finished line already zeroed them, so
  // the stream is never counted twice.
  if (s.current_downloaded > 0 || s.current_total > 0) {
    s.finished_bytes = add_saturating(s.finished_bytes, std::max(s.current_downloaded, s.current_total));
    s.finished_streams += 1;
    s.current_downloaded = s.current_total = 0;
  }
  s.carried = false;
  s.progress = kProgressCap;
}

LineEffect handle_postprocess_line(ProgressState& s, const queue::Job& job, std::string_view rest) {
  const auto fields = split_fields(rest);
  // fields[0] always exists, because split_fields yields at least one field.
  if (fields[0] != "started") return {};
  // The metadata parser makes the title a file name (see engine_args) before the download: no
  // stage of the job.
  if (fields.size() > 1 && fields[1] == "MetadataParser") return {};
  // Only the first post-processor after the download closes the transfer; later ones find the
  // phase already set to processing.
  if (s.phase == JobStatus::running) finish_transfer(s);
  s.phase = JobStatus::processing;
  s.speed = 0;
  s.eta = -1;
  s.stage = postprocessor_stage(fields.size() > 1 ? fields[1] : std::string_view(), job);
  return {true, false};
}

LineEffect handle_readout_line(ProgressState& s, const queue::Job& job, Branch branch, std::string_view line) {
  auto readout = parse_readout(line);
  // A "[#" line that is not a complete readout is dropped without being remembered.
  if (!readout) return {};
  if (branch == Branch::torrent) torrent_before_label(s, readout->total);
  download_stage_label(s, job, readout->done, readout->total, readout->speed, readout->eta);
  if (branch == Branch::torrent) torrent_after_label(s, readout->done, readout->speed);
  recompute_progress(s);
  return {true, false};
}

// The line without the "ERROR:" prefixes that open it one right after another, then trimmed.
std::string error_text(std::string_view line) {
  while (line.starts_with("ERROR:")) line.remove_prefix(6);
  return std::string(text::trim(line));
}

std::string aria2c_error(std::string_view line) {
  constexpr std::string_view kCode = "errorCode=";
  // This is reached only from lines that contain "errorCode=", so find does not return npos here.
  // The text runs from the first code to a second "errorCode=" if there is one.
  auto rest = line.substr(line.find(kCode) + kCode.size());
  const auto text = text::trim(rest.substr(0, rest.find(kCode)));
  // aria2c's code 9 is a full disk, whichever step of the write it names ("Write disk cache flush
  // failure index=7"); said in plain words, without a path or address that could say otherwise.
  if (text == "9" || text.starts_with("9 ")) return "aria2c: 9 No space left on the disk.";
  // Code 22, a server's refusal in the middle of a download ("The response status is not
  // successful. status=403"), in the words the probe uses for one before it.
  constexpr std::string_view kStatus = "status=";
  if (text.starts_with("22 ") && text.find(kStatus) != std::string_view::npos) {
    long status = 0;
    const auto digits = text.substr(text.find(kStatus) + kStatus.size());
    // If no digits follow, status stays 0 and the range check falls through to the raw text. For
    // example, "22 The response status is not successful. status=403" gives aria2c_refusal(403).
    std::from_chars(digits.data(), digits.data() + digits.size(), status);
    if (status >= 100 && status <= 999) return aria2c_refusal(status);
  }
  return "aria2c: " + std::string(text);
}

bool looks_like_extraction(std::string_view line) {
  // This matches bracketed extractor lines such as "[site] id: Downloading webpage", but not the
  // engine's own [info] and [download] lines.
  return line.starts_with("[") && !line.starts_with("[info]") && !line.starts_with("[download]") &&
         (line.find("Extracting URL") != std::string_view::npos ||
          line.find(": Downloading ") != std::string_view::npos);
}

// Markers are tested in order and each one returns at once, so marker lines are never remembered
// or read as errors. Only unmatched lines reach the error checks and the recent buffer.
LineEffect dispatch(ProgressState& s, const queue::Job& job, Branch branch, std::string_view line) {
  auto after = [&](std::string_view marker) { return line.substr(marker.size()); };
  if (line.starts_with("[qtltitle] ")) {
    auto rest = after("[qtltitle] ");
    // "NA" leaves the title unchanged, but the line still asks for an immediate emit.
    if (rest != "NA") s.title = std::string(text::trim(rest));
    return {true, true};
  }
  if (line.starts_with("[qtlthumb] ")) {
    auto link = text::trim(after("[qtlthumb] "));
    if (url::is_web_link(link)) s.thumbnail = std::string(link);
    return {};
  }
  if (line.starts_with("[qtlsite] ")) {
    const auto fields = split_fields(after("[qtlsite] "));
    if (fields[0] != "NA") s.site = std::string(fields[0]);
    // A missing or NA duration stores 0, which merge_state ignores.
    s.duration = field_number(fields, 1).value_or(0);
    return {};
  }
  if (line.starts_with("[qtlfmt] ")) {
    const auto fields = split_fields(after("[qtlfmt] "));
    // The format id joins streams with '+', so "137+140" gives 2 streams. A new format line resets
    // the finished counts, because a new download begins.
    s.streams = static_cast<std::uint32_t>(std::count(fields[0].begin(), fields[0].end(), '+')) + 1;
    s.finished_streams = 0;
    s.finished_bytes = 0;
    s.expected_size = saturate<std::uint64_t>(field_number(fields, 1).value_or(0));
    // Once a phase is set, a format line only updates the counts and asks for no merge.
    if (s.phase) return {};
    s.stage = "Connecting…";
    return {true, false};
  }
  if (line.starts_with("[#")) return handle_readout_line(s, job, branch, line);
  if (line.starts_with("[qtl] ")) return handle_download_line(s, job, after("[qtl] "));
  if (line.starts_with("[qtlpp] ")) return handle_postprocess_line(s, job, after("[qtlpp] "));
  if (line.starts_with("[qtlfile] ")) {
    s.file = std::string(text::trim(after("[qtlfile] ")));
    return {};
  }
  // Only the first extraction line sets the stage, and only before any phase or other stage
  // exists.
  if (!s.phase && s.stage.empty() && looks_like_extraction(line)) {
    s.stage = "Reading the video…";
    return {true, false};
  }
  if (line.starts_with("ERROR:")) {
    // The last error line wins. It is also remembered in the recent buffer.
    s.error = error_text(line);
  } else if (line.find("errorCode=") != std::string_view::npos) {
    s.error = aria2c_error(line);
  }
  remember(s, line);
  return {};
}

}  // namespace

std::uint64_t ProgressState::downloaded() const { return add_saturating(finished_bytes, current_downloaded); }

std::uint64_t ProgressState::total() const {
  // The announced size acts as a floor. For example, an expected 100 MiB with a first stream of 10
  // MiB still reads as 100 MiB.
  return std::max(add_saturating(finished_bytes, current_total), expected_size);
}

ProgressState initial_state(Branch branch, std::uint64_t expected_size, double progress) {
  ProgressState s;
  // The engine's stream count comes from its format line; the other branches always download one
  // stream.
  if (branch != Branch::engine) s.streams = 1;
  s.expected_size = expected_size;
  if (progress > 0) {
    // A carried value is capped so it never reads as done: 100 becomes 99.5.
    s.progress = std::min(progress, kProgressCap);
    s.carried = true;
  }
  return s;
}

LineEffect handle_line(ProgressState& s, const queue::Job& job, Branch branch, std::string_view line) {
  const auto phase_before = s.phase;
  LineEffect effect = dispatch(s, job, branch, line);
  // Comparing with the phase from before the line makes, for example, the first readout that sets
  // running emit at once.
  if (effect.merge && s.phase != phase_before) effect.emit_now = true;
  return effect;
}

void download_stage_label(ProgressState& s, const queue::Job& job, std::uint64_t downloaded, std::uint64_t total,
                          double speed, std::int64_t eta) {
  s.current_downloaded = downloaded;
  s.current_total = total;
  s.speed = speed;
  s.eta = eta;
  s.phase = JobStatus::running;
  // n stays at least 1, so a label never reads "/0" before a format line has set the stream count.
  const std::uint32_t n = std::max<std::uint32_t>(s.streams, 1);
  // Built in the stage's own buffer: this runs for every progress line.
  if (job.kind == "audio") {
    s.stage = "Downloading audio";
  } else if (s.streams < 2) {
    s.stage = "Downloading";
  } else if (s.finished_streams == 0) {
    s.stage = "Video stream · 1/";
    append_number(s.stage, n);
  } else {
    s.stage = "Audio stream · ";
    // With two streams, the label reads "Video stream · 1/2" until the first stream finishes, then
    // "Audio stream · 2/2". The min keeps extra finished streams from counting past n.
    append_number(s.stage, std::min(n, s.finished_streams + 1));
    s.stage += '/';
    append_number(s.stage, n);
  }
}

void recompute_progress(ProgressState& s) {
  const std::uint64_t total = s.total();
  // Without a known size, the progress stays as it was, carried or not.
  if (total == 0) return;
  // For example, 30 MiB downloaded of 120 MiB gives 25.
  const double p = std::min(static_cast<double>(s.downloaded()) * 100.0 / static_cast<double>(total), kProgressCap);
  // A carried value is replaced once, even by a lower one, as soon as the transfer knows a size;
  // after that the max keeps the bar from moving back.
  if (s.carried && (s.current_total > 0 || s.finished_bytes > 0)) {
    s.carried = false;
    s.progress = p;
    return;
  }
  s.progress = std::max(p, std::min(s.progress, kProgressCap));
}

// Each run of digits must be closed by h, m or s: "1m36s" gives 60 + 36 = 96. Trailing digits
// without a unit are dropped, so "1m36" gives 60, and an empty text gives 0. Any other character,
// or a unit with no digits before it, gives -1. Every step saturates at the int64 maximum.
std::int64_t parse_readout_eta(std::string_view text) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t seconds = 0, number = 0;
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      number = number > (kMax - 9) / 10 ? kMax : number * 10 + (c - '0');
      digits = true;
      continue;
    }
    const std::int64_t unit = c == 'h' ? 3600 : c == 'm' ? 60 : c == 's' ? 1 : 0;
    if (unit == 0 || !digits) return -1;
    const std::int64_t part = number > kMax / unit ? kMax : number * unit;
    seconds = part > kMax - seconds ? kMax : seconds + part;
    number = 0;
    digits = false;
  }
  return seconds;
}

std::optional<Readout> parse_readout(std::string_view line) {
  if (!line.starts_with("[#")) return std::nullopt;
  line.remove_prefix(2);
  if (!line.ends_with("]")) return std::nullopt;
  line.remove_suffix(1);
  const auto pieces = split_spaces(line);
  if (pieces.size() < 2) return std::nullopt;
  // The second piece holds done/total, and anything from '(' on is cut from the total. An
  // unreadable done count rejects the line, while an unreadable total becomes 0.
  const std::string_view sizes = pieces[1];
  const auto slash = sizes.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto done = finite(text::parse_size_unit(sizes.substr(0, slash)));
  if (!done) return std::nullopt;
  auto total_text = sizes.substr(slash + 1);
  total_text = total_text.substr(0, total_text.find('('));

  Readout r;
  r.done = saturate<std::uint64_t>(*done);
  r.total = saturate<std::uint64_t>(finite(text::parse_size_unit(total_text)).value_or(0));
  // Only later pieces are searched for DL: and ETA:. If they are missing, speed stays 0 and eta
  // stays -1.
  for (std::size_t i = 2; i < pieces.size(); ++i) {
    if (pieces[i].starts_with("DL:")) {
      r.speed = std::max(0.0, finite(text::parse_size_unit(pieces[i].substr(3))).value_or(0));
    } else if (pieces[i].starts_with("ETA:")) {
      r.eta = parse_readout_eta(pieces[i].substr(4));
    }
  }
  return r;
}

std::string aria2c_refusal(long status) {
  return "aria2c: 22 The server refused the download (HTTP " + net::status_words(status) + ").";
}

void merge_state(queue::Job& job, const ProgressState& s) {
  // A job whose title is still its URL counts as having no title, so it takes the parsed one.
  if (!s.title.empty() && (job.title.empty() || job.title == job.url)) job.title = s.title;
  if (!s.thumbnail.empty() && job.thumbnail.empty()) job.thumbnail = s.thumbnail;
  if (!s.site.empty() && job.site.empty()) job.site = s.site;
  if (s.duration > 0 && job.duration <= 0) job.duration = s.duration;
  if (s.phase) job.status = *s.phase;
  if (!s.stage.empty()) job.stage = s.stage;
  job.progress = s.progress;
  job.downloaded = s.downloaded();
  job.total = s.total();
  job.speed = s.speed;
  job.eta = s.eta;
}

}  // namespace kivo::workers
