#include "convert/conversion_run.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "convert/conversion_plan.h"
#include "convert/convert_log.h"
#include "convert/ffmpeg_output.h"
#include "convert/hw_probe.h"
#include "convert/kept_sound.h"
#include "convert/media_probe.h"
#include "convert/presets.h"
#include "platform/os/file_io.h"
#include "platform/os/processors.h"
#include "programs/runner.h"
#include "queue/job_temp.h"
#include "text/unicode.h"

namespace kivo::convert {
namespace fs = std::filesystem;
namespace os = platform::os;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kStartFailed = "Could not start the converter: ";
constexpr std::chrono::milliseconds kPollInterval{150};
constexpr std::chrono::milliseconds kUpdateInterval{400};
constexpr std::size_t kMaxNameBytes = 255;

// The ffmpeg children of one attempt, each with its two pipe readers. Whatever happens, none
// outlives this object: the destructor kills what still runs, reaps it and joins the readers.
class Children {
 public:
  explicit Children(queue::RunHost& host) : host_(host) {}
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  ~Children() {
    kill_all();
    for (auto& c : children_)
      if (!c.code) (void)c.child.wait();
    join_readers();
  }

  // Starts ffmpeg with `args`; its stdout goes to `on_stdout`, its stderr to `on_stderr`
  // (each on a thread of its own). The error is the system's reason.
  std::expected<void, std::string> start(const fs::path& ffmpeg, const Args& args,
                                         std::function<void(os::UniqueFd)> on_stdout,
                                         std::function<void(os::UniqueFd)> on_stderr, int niceness = 0) {
    auto command = programs::hidden_command(ffmpeg);
    command.niceness = niceness;
    command.args = ffmpeg_prefix();
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.stdout_to = on_stdout ? os::Output::pipe : os::Output::null;
    command.stderr_to = os::Output::pipe;
    auto child = os::spawn(command);
    if (!child) return std::unexpected(child.error());
    host_.register_child(child->pid());
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    children_.push_back({std::move(*child), std::nullopt});
    try {
      if (on_stdout) readers_.emplace_back(std::move(on_stdout), std::move(out));
      readers_.emplace_back(std::move(on_stderr), std::move(err));
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));  // the destructor ends the child
    }
    return {};
  }

  void kill_all() {
    for (auto& c : children_)
      if (!c.code) os::kill_tree(c.child.pid());
  }

  // Reaps the children that have ended; true when none is left running.
  bool poll() {
    bool all_ended = true;
    for (auto& c : children_) {
      if (c.code) continue;
      auto status = c.child.try_wait();
      if (!status) {
        c.code = -1;  // it cannot be waited for: counts as failed
      } else if (*status) {
        c.code = **status;
      } else {
        all_ended = false;
      }
    }
    return all_ended;
  }

  // Whether the `k`-th child started has exited with 0 (as the last poll() found).
  bool exited_0(std::size_t k) const { return k < children_.size() && children_[k].code == 0; }

  // After poll() said all ended: the readers have drained the pipes; for each child in start
  // order, whether it exited with 0.
  std::vector<bool> finish() {
    join_readers();
    std::vector<bool> exited_0;
    for (const auto& c : children_) exited_0.push_back(c.code == 0);
    return exited_0;
  }

 private:
  struct Entry {
    os::Child child;
    std::optional<int> code;
  };
  void join_readers() {
    for (auto& r : readers_)
      if (r.joinable()) r.join();
    readers_.clear();
  }

  queue::RunHost& host_;
  std::vector<Entry> children_;
  std::vector<std::thread> readers_;
};

// The total size of the files directly in `folder`.
std::uint64_t temp_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (!it->is_regular_file(size_ec)) continue;
    const auto size = it->file_size(size_ec);
    if (!size_ec) total += size;
  }
  return total;
}

bool all_true(const std::vector<bool>& v) { return std::all_of(v.begin(), v.end(), [](bool b) { return b; }); }

std::string join_lines(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += separator;
    out += lines[i];
  }
  return out;
}

// One attempt at the job's encoder level, from its facts to the end of its children.
class Attempt {
 public:
  Attempt(queue::RunHost& host, const programs::Folders& folders, const ConversionOptions& options)
      : host_(host), folders_(folders), options_(options) {}

  void run(const queue::Job& job);

 private:
  // Runs the steps marked in `to_run` side by side. Nothing when the run has already ended (a
  // child could not be started); else, for each step, whether it exited with 0 (true for one not run).
  std::optional<std::vector<bool>> run_children(const std::vector<FfmpegStep>& steps, const std::vector<bool>& to_run,
                                                const AttemptInputs& in, const std::string& base);
  bool join(const AttemptInputs& in);
  void publish(const AttemptInputs& in, const std::string& base, Clock::time_point started);
  void end(const queue::Job& job, const AttemptInputs& in, const std::vector<FfmpegStep>& steps,
           const std::vector<bool>& exited_0, bool success);
  fs::path ffmpeg() const { return programs::tool_path(folders_.tools, "ffmpeg"); }

  queue::RunHost& host_;
  const programs::Folders& folders_;
  const ConversionOptions& options_;
  std::optional<AttemptReadout> readout_;
};

void Attempt::run(const queue::Job& job) {
  const ConversionPreset* preset = find_preset(job.format);
  if (!preset) return host_.fail("Unknown format.");
  std::error_code ec;
  const fs::path source = job.sourceFile;
  if (!source.is_absolute() || !fs::is_regular_file(source, ec))
    return host_.fail("The original file was moved or deleted.");
  const auto made = queue::create_job_temp(job.dir, job.id);
  if (!made) return host_.fail(made.error());
  const fs::path temp = *made;

  host_.merge_progress(
      [](queue::Job& j) {
        j.status = queue::JobStatus::processing;
        j.stage = "Reading the file…";
      },
      true, false);

  MediaInfo media = probe_media(folders_.tools, source, [&](std::uint32_t pid) { host_.register_child(pid); });
  if (host_.stop_requested()) return host_.complete(job, {});
  const double duration = media.duration > 0 ? media.duration : job.duration;
  const Span span = span_to_convert(job.section, duration, preset->id);
  media.duration = span.length;  // the size presets budget for what is converted

  if (preset->audio_only && media.audio.empty()) return host_.fail("This file has no sound to convert.");
  if (!preset->audio_only && media.video.empty())
    return host_.fail("This file has no video picture - pick an audio format instead.");

  AttemptInputs in;
  in.preset = preset;
  in.media = media;
  in.span = span;
  const bool encodes_video = needs_video_encode(*preset, media);
  if (encodes_video || preset->id == "3gp")
    in.encoder = probe_hw_encoder(folders_.tools);
  in.level = attempt_level(job.convLevel, in.encoder);
  in.source = source;
  in.temp_dir = temp;
  // The name comes from jobs.json: only a plain name inside the temporary folder, short enough to
  // be a file name, will do.
  in.output_name = job.fileName;
  if (in.output_name.empty() || in.output_name == "." || in.output_name == ".." ||
      in.output_name.find('/') != std::string::npos || in.output_name.size() > kMaxNameBytes)
    in.output_name = output_file_name(source, *preset);
  const unsigned processors = options_.processors ? options_.processors : os::processor_count();
  in.parts = part_count(span.length, encodes_video, in.level, processors);
  in.processors = processors;
  if (host_.stop_requested()) return host_.complete(job, {});

  const auto steps = conversion_steps(in);
  // The sound track a failed attempt before this one made by the same command is joined as it is.
  std::vector<bool> to_run(steps.size(), true);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].sound_track) continue;
    if (sound_track_kept(temp, steps[i].args, source)) to_run[i] = false;
    else forget_sound_track(temp);
  }
  std::vector<double> lengths;
  for (const auto& step : steps) lengths.push_back(step.seconds);
  readout_.emplace(std::move(lengths));
  // A kept sound track is written whole.
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (!to_run[i]) readout_->finish_run(i);
  const std::string base = stage_base(in.parts, stage_suffix(*preset, media, in.level, in.encoder));
  const auto exited_0 = run_children(steps, to_run, in, base);
  if (!exited_0) return;
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].sound_track && to_run[i] && (*exited_0)[i]) note_sound_track(temp, steps[i].args, source);
  bool success = all_true(*exited_0);
  if (success && in.parts >= 2 && !host_.stop_requested()) success = join(in);
  end(job, in, steps, *exited_0, success);
}

std::optional<std::vector<bool>> Attempt::run_children(const std::vector<FfmpegStep>& steps,
                                                       const std::vector<bool>& to_run, const AttemptInputs& in,
                                                       const std::string& base) {
  Children children(host_);
  AttemptReadout& readout = *readout_;
  std::vector<std::size_t> started_steps;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!to_run[i]) continue;
    const FfmpegStep& step = steps[i];
    auto started = children.start(
        ffmpeg(), step.args,
        [&readout, i](os::UniqueFd out) { read_ffmpeg_progress(std::move(out), i, readout); },
        [&readout, i](os::UniqueFd err) { keep_stderr_tail(std::move(err), i, readout); }, step.niceness);
    if (!started) {
      children.kill_all();
      while (!children.poll()) std::this_thread::sleep_for(kPollInterval);
      children.finish();
      host_.fail(std::string(kStartFailed) + started.error());
      return std::nullopt;
    }
    started_steps.push_back(i);
  }

  const auto start = Clock::now();
  std::optional<Clock::time_point> last_publish;
  for (;;) {
    if (host_.stop_requested()) children.kill_all();
    const bool ended = children.poll();
    // A run that is through has written all it writes, whatever its last report said.
    for (std::size_t k = 0; k < started_steps.size(); ++k)
      if (children.exited_0(k)) readout.finish_run(started_steps[k]);
    const auto now = Clock::now();
    if (ended || !last_publish || now - *last_publish > kUpdateInterval) {
      publish(in, base, start);
      last_publish = now;
    }
    if (ended) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  const auto finished = children.finish();
  std::vector<bool> exited_0(steps.size(), true);
  for (std::size_t k = 0; k < started_steps.size(); ++k) exited_0[started_steps[k]] = finished[k];
  return exited_0;
}

void Attempt::publish(const AttemptInputs& in, const std::string& base, Clock::time_point started) {
  const double length = in.span.length;
  // The runs started together and the attempt ends with the slowest: the share it has done is the
  // attempt's, for the bar, the speed and the time left alike. Without a known length only the
  // speed can be told, from all that was written.
  const double done = length > 0 ? readout_->slowest_share() * length : readout_->total_seconds();
  const double percent = length > 0 ? std::clamp(done * 100 / length, 0.0, 99.0) : 0.0;
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const double speed = elapsed > 1 ? done / elapsed : 0;
  std::int64_t eta = -1;
  std::string stage = base;
  if (speed > 0) {
    eta = static_cast<std::int64_t>(std::max(length - done, 0.0) / speed);
    stage = fmt::format("{} · {:.1f}× speed", base, speed);
  }
  const std::uint64_t written = temp_size(in.temp_dir);
  host_.merge_progress(
      [&](queue::Job& j) {
        j.status = queue::JobStatus::processing;
        j.stage = stage;
        j.progress = std::max(j.progress, percent);
        j.eta = eta;
        j.downloaded = written;
        j.speed = 0;
      },
      true, false);
}

bool Attempt::join(const AttemptInputs& in) {
  host_.show_stage("Joining the parts…");
  std::vector<std::string> names;
  for (unsigned i = 0; i < in.parts; ++i) names.push_back(part_file_name(i));
  if (!os::write_file(in.temp_dir / "parts.txt", concat_list(names))) return false;
  std::error_code ec;
  const bool with_audio = fs::exists(in.temp_dir / kSoundTrackName, ec);
  std::string errors;
  Children children(host_);
  auto started = children.start(ffmpeg(), join_args(in.temp_dir, with_audio, in.output_name), nullptr,
                                [&errors](os::UniqueFd err) { errors = os::read_all(std::move(err)); });
  if (!started) {
    children.kill_all();
    while (!children.poll()) std::this_thread::sleep_for(kPollInterval);
    children.finish();
    readout_->add_error_line(started.error());
    return false;
  }
  for (;;) {
    if (host_.stop_requested()) children.kill_all();
    if (children.poll()) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  if (all_true(children.finish())) return true;
  readout_->add_error_line(std::string(text::trim(text::to_valid_utf8(errors))));
  return false;
}

void Attempt::end(const queue::Job& job, const AttemptInputs& in, const std::vector<FfmpegStep>& steps,
                  const std::vector<bool>& exited_0, bool success) {
  if (host_.stop_requested()) return host_.complete(job, {});
  const fs::path output = in.temp_dir / in.output_name;
  std::error_code ec;
  const auto size = fs::file_size(output, ec);
  if (success && !ec && size > 0) return host_.complete(job, {.success = true, .result = output});

  const auto tail = readout_->error_tail();
  // Running the same commands again would only fail again.
  const auto next = next_level(in);
  if (!next) return host_.fail(conversion_error_text(tail, in.media));
  // So would a failed step the next level runs unchanged (the sound track): its error ends the job.
  const auto next_steps = conversion_steps(at_level(in, *next));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (exited_0[i]) continue;
    const bool unchanged = std::any_of(next_steps.begin(), next_steps.end(),
                                       [&](const FfmpegStep& s) { return s.args == steps[i].args; });
    if (unchanged) return host_.fail(conversion_error_text(readout_->error_tail(i), in.media));
  }
  append_convert_log(folders_.data,
                     fmt::format("level {} ({}) failed: {}", in.level, in.encoder.name, join_lines(tail, " | ")));
  // Only what the next level makes anew goes; the sound track, when it was made, stays for its join.
  queue::clear_temp_dir(in.temp_dir, {kSoundTrackName, kSoundNoteName});
  host_.retry_conversion(static_cast<std::uint8_t>(*next));
}

}  // namespace

void run_conversion(queue::RunHost& host, queue::Job job, const programs::Folders& folders,
                    const ConversionOptions& options) {
  Attempt(host, folders, options).run(job);
}

}  // namespace kivo::convert
