/*
 * Finds a working hardware encoder by running ffmpeg on a short generated test picture with each
 * candidate, in hardware_encoders() order, and keeping the first that exits with code 0. The
 * answer is cached in an EncoderCache keyed on ffmpeg's file size and modification time, so a
 * replaced ffmpeg is probed again. hw_probe_args builds each command, try_candidate runs it under
 * a time limit, and hw_probe_thread fills the process-wide cache on a detached thread.
 */
#include "convert/hw_probe.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "programs/runner.h"
#include "programs/tool_paths.h"

namespace kivo::convert {
namespace fs = std::filesystem;
namespace os = platform::os;

namespace {

constexpr std::chrono::milliseconds kPollInterval{50};
constexpr std::string_view kTestPicture = "color=c=black:s=640x360:d=0.2,format=nv12";

// The first render node in name order, or "" when the machine has none.
std::string first_render_node(const fs::path& dri_dir) {
  std::vector<fs::path> nodes;
  std::error_code ec;
  for (fs::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) nodes.push_back(it->path());
  if (nodes.empty()) return "";
  // Paths compare by name, so renderD128 is chosen before renderD129.
  return std::min_element(nodes.begin(), nodes.end())->string();
}

// True when ffmpeg encoded the test picture with the candidate (exit code 0 within the limit).
bool try_candidate(const fs::path& ffmpeg, const Args& args, std::chrono::milliseconds limit) {
  auto command = programs::hidden_command(ffmpeg);
  command.args = args;
  auto child = os::spawn(command);
  if (!child) return false;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto status = child->try_wait();
    // An empty result from try_wait counts as a failed candidate; an inner value means the child
    // exited with that code.
    if (!status) return false;
    if (*status) return **status == 0;
    if (std::chrono::steady_clock::now() - start > limit) {
      // The limit is checked only between polls, so a hung candidate may run up to one
      // kPollInterval past it. Its whole process tree is then killed and the child reaped before
      // giving up.
      os::kill_tree(child->pid());
      (void)child->wait();
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

std::optional<EncoderChoice> EncoderCache::find(std::uintmax_t size, fs::file_time_type time) const {
  std::lock_guard lock(mutex_);
  if (entry_ && entry_->size == size && entry_->time == time) return entry_->choice;
  return std::nullopt;
}

void EncoderCache::store(Entry entry) {
  std::lock_guard lock(mutex_);
  entry_ = std::move(entry);
}

Args hw_probe_args(const HardwareEncoder& encoder, const std::string& device) {
  Args args = {"-hide_banner", "-v", "error"};
  std::string picture(kTestPicture);
  if (encoder.needs_render_node) {
    // The device is named before the filter graph so that hwupload can move the nv12 frames onto
    // it. The output goes to the null muxer, so only success or failure matters.
    args.insert(args.end(), {"-vaapi_device", device});
    picture += ",hwupload";
  }
  args.insert(args.end(), {"-filter_complex", picture, "-frames:v", "3"});
  args.insert(args.end(), encoder.probe_args.begin(), encoder.probe_args.end());
  args.insert(args.end(), {"-f", "null", "-"});
  return args;
}

EncoderChoice probe_hw_encoder(const fs::path& tools_dir, EncoderCache& cache, const HwProbeOptions& options) {
  const fs::path ffmpeg = programs::tool_path(tools_dir, "ffmpeg");
  std::error_code ec;
  const auto size = fs::file_size(ffmpeg, ec);
  // An ffmpeg that cannot be stat-ed yields the default choice and is not cached, so the next call
  // tries again.
  if (ec) return {};
  const auto time = fs::last_write_time(ffmpeg, ec);
  if (ec) return {};
  if (auto known = cache.find(size, time)) return *known;

  EncoderChoice choice;
  const std::string render_node = first_render_node(options.dri_dir);
  for (const auto& encoder : hardware_encoders()) {
    if (encoder.needs_render_node && render_node.empty()) continue;
    if (try_candidate(ffmpeg, hw_probe_args(encoder, render_node), options.candidate_limit)) {
      choice.name = encoder.name;
      if (encoder.needs_render_node) choice.device = render_node;
      break;
    }
  }
  // The result is cached even when no candidate worked, so later calls skip the probing.
  cache.store({size, time, choice});
  return choice;
}

EncoderChoice probe_hw_encoder(const fs::path& tools_dir) {
  static EncoderCache cache;
  return probe_hw_encoder(tools_dir, cache, HwProbeOptions{});
}

void hw_probe_thread(fs::path tools_dir, std::chrono::milliseconds delay) {
  try {
    std::thread([tools_dir = std::move(tools_dir), delay] {
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      (void)probe_hw_encoder(tools_dir);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the first conversion probes for itself.
  }
}

}  // namespace kivo::convert
