#pragma once
// Which hardware H.264 encoder of ffmpeg works on this computer. Each candidate encodes three
// frames of a small black picture; the first that succeeds wins, else "mf" (software). The answer
// is kept for as long as the tools folder's ffmpeg keeps its size and modification time.
// Any thread; several probes may run at once (the later answer is kept).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "convert/encoder_args.h"

namespace kivo::convert {

struct HwProbeOptions {
  std::chrono::milliseconds candidate_limit{10'000};  // a candidate that hangs is stopped after this
  std::filesystem::path dri_dir = "/dev/dri";         // where VA-API's render nodes are
};

// The answer for one ffmpeg file.
class EncoderCache {
 public:
  struct Entry {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type time{};
    EncoderChoice choice;
  };
  std::optional<EncoderChoice> find(std::uintmax_t size, std::filesystem::file_time_type time) const;
  void store(Entry entry);

 private:
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
};

// The probe with the process's own cache.
EncoderChoice probe_hw_encoder(const std::filesystem::path& tools_dir);
// The same with a cache and options of the caller's (tests).
EncoderChoice probe_hw_encoder(const std::filesystem::path& tools_dir, EncoderCache& cache,
                               const HwProbeOptions& options);

// Fills the process's cache ahead of the first conversion: a detached thread that waits `delay`,
// then probes the tools folder's ffmpeg. Start-up starts it once the tools are there, and every
// tools set-up starts it again (without the wait).
void hw_probe_thread(std::filesystem::path tools_dir, std::chrono::milliseconds delay = {});

// ffmpeg's arguments for trying `encoder` (with VA-API's render node `device`).
Args hw_probe_args(const HardwareEncoder& encoder, const std::string& device);

}  // namespace kivo::convert
