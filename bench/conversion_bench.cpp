// Conversion in parts against one plain ffmpeg run: a source of 10 minutes (1280x720, 30 frames a
// second, with sound) is converted with the same preset both ways on this machine's ffmpeg: once
// by the program's conversion run (a conversion job in the queue: parts side by side, the join),
// once by a single ffmpeg with the same preset's arguments. Prints the wall times, the processor
// time of the plain run, and the speed-up of the parts against the ideal one: the plain run's
// processor time spread perfectly over the processors the parts were planned for (those in this
// process's CPU set, so `taskset -c 0,1` measures a 2-processor machine).
//
//   conversion_bench [minutes=10] [preset=mp4_480]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "convert/conversion_job.h"
#include "convert/conversion_plan.h"
#include "convert/encoder_args.h"
#include "convert/hw_probe.h"
#include "platform/os/process.h"
#include "platform/os/processors.h"
#include "queue/download_manager.h"
#include "queue/run_outcome.h"
#include "workers/job_worker.h"

namespace {

using namespace kivo;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

platform::os::Child start_ffmpeg(const convert::Args& args) {
  platform::os::Command cmd;
  cmd.program = "/usr/bin/ffmpeg";
  cmd.args = convert::ffmpeg_prefix();
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto child = platform::os::spawn(cmd);
  if (!child) {
    std::fprintf(stderr, "ffmpeg did not start: %s\n", child.error().c_str());
    std::exit(1);
  }
  return std::move(*child);
}

void run_all(const std::vector<convert::Args>& commands) {
  std::vector<platform::os::Child> children;
  for (const auto& args : commands) children.push_back(start_ffmpeg(args));
  for (auto& c : children)
    if (c.wait().value_or(1) != 0) {
      std::fprintf(stderr, "an ffmpeg run failed\n");
      std::exit(1);
    }
}

convert::AttemptInputs inputs(const convert::ConversionPreset& preset, const convert::MediaInfo& media,
                              const convert::EncoderChoice& encoder, unsigned level, unsigned parts,
                              const stdfs::path& source, const stdfs::path& temp) {
  convert::AttemptInputs in;
  in.preset = &preset;
  in.media = media;
  in.span = convert::span_to_convert("", media.duration, preset.id);
  in.level = level;
  in.encoder = encoder;
  in.parts = parts;
  in.source = source;
  in.temp_dir = temp;
  in.output_name = "out.mp4";
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10;
  const std::string preset_id = argc > 2 ? argv[2] : "mp4_480";
  const auto* preset = convert::find_preset(preset_id);
  if (!preset || minutes <= 0) {
    std::fprintf(stderr, "usage: conversion_bench [minutes] [H.264 preset]\n");
    return 2;
  }
  const stdfs::path root = stdfs::temp_directory_path() / ("kivo-conversion-bench-" + std::to_string(::getpid()));
  stdfs::create_directories(root);
  const stdfs::path source = root / "source.mp4";
  const double duration = minutes * 60;

  std::printf("making a %.0f-minute 1280x720 source...\n", minutes);
  std::fflush(stdout);
  const std::string d = std::to_string(duration);
  run_all({{"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=" + d, "-f", "lavfi", "-i", "sine=f=440:d=" + d,
            "-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
            source.string()}});

  stdfs::create_directories(root / "bin");
  stdfs::create_symlink("/usr/bin/ffmpeg", root / "bin" / "ffmpeg");
  const auto encoder = convert::probe_hw_encoder(root / "bin");
  const convert::MediaInfo media{"h264", "aac", duration, 720, 1280};
  const unsigned level = convert::attempt_level(0, encoder);
  const unsigned processors = platform::os::processor_count();
  const unsigned parts = convert::part_count(duration, convert::needs_video_encode(*preset, media), level, processors);

  // One plain run: the whole conversion in one ffmpeg.
  stdfs::create_directories(root / "plain");
  const double cpu_before = children_cpu_seconds();
  auto t0 = Clock::now();
  std::vector<convert::Args> plain;
  for (auto& s : convert::conversion_steps(inputs(*preset, media, encoder, level, 1, source, root / "plain")))
    plain.push_back(s.args);
  run_all(plain);
  const double plain_wall = seconds_since(t0);
  const double plain_cpu = children_cpu_seconds() - cpu_before;

  // In parts: a conversion job run by the program's conversion run.
  settings::Settings settings;
  settings.downloadDir = (root / "downloads").string();
  auto manager = queue::new_download_manager(nullptr, root / "bin", root, settings, root / "settings.json");
  queue::set_run_worker(*manager, workers::job_thread);
  stdfs::create_symlink("/usr/bin/ffprobe", root / "bin" / "ffprobe");
  const double cpu_before_parts = children_cpu_seconds();
  t0 = Clock::now();
  auto id = convert::create_conversion_job(*manager, {source.string(), preset_id, std::nullopt, 0, std::nullopt});
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().c_str());
    return 1;
  }
  for (;;) {
    auto job = queue::get_job(*manager, *id);
    if (job && job->status == queue::JobStatus::done) break;
    if (!job || job->status == queue::JobStatus::error || job->convLevel > level) {
      std::fprintf(stderr, "the conversion failed: %s\n", job ? job->error.c_str() : "gone");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double parts_wall = seconds_since(t0);
  const double parts_cpu = children_cpu_seconds() - cpu_before_parts;

  const double speed_up = plain_wall / parts_wall;
  const double ideal = plain_wall / (plain_cpu / processors);
  std::printf("preset %s, encoder %s at level %u, %u processors, %u parts\n", preset_id.c_str(),
              encoder.name.c_str(), level, processors, parts);
  std::printf("plain run:  %7.2f s wall, %7.2f s processor time (%.2f processors busy on average)\n", plain_wall,
              plain_cpu, plain_cpu / plain_wall);
  std::printf("in parts:   %7.2f s wall, %7.2f s processor time (%.2f processors busy on average)\n", parts_wall,
              parts_cpu, parts_cpu / parts_wall);
  std::printf("speed-up:   %.2fx; ideal %.2fx; ratio to ideal %.2f (aim: at least 0.8, and never below 1x "
              "on 2 processors)\n",
              speed_up, ideal, speed_up / ideal);
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return 0;
}
