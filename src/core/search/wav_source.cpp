// A WAV file heard as if spoken into a microphone, then silence.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/os/file_io.h"
#include "search/audio_source.h"

namespace kivo::search {
namespace {

// Some ten minutes of sound at the recogniser's rate, and more.
constexpr std::size_t kMostWavBytes = 64u << 20;

// Reads four bytes as a little-endian unsigned number; four bytes must exist at p.
std::uint32_t le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  // The top byte is widened to 32 bits before its shift, so the shift never reaches the sign bit
  // of int.
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
std::uint16_t le16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

// Plays decoded samples through the AudioSource interface; past the last sample every read gives
// zeros, so the recogniser hears silence and ends by itself.
class WavSource final : public AudioSource {
 public:
  WavSource(std::vector<std::int16_t> samples, double speed) : samples_(std::move(samples)), speed_(speed) {
    start_ = std::chrono::steady_clock::now();
  }

  std::expected<void, AudioFailure> read(std::span<std::int16_t> out) override {
    std::size_t i = 0;
    // Copies what is left of the file, then zero-fills the rest of the buffer.
    for (; i < out.size() && at_ + i < samples_.size(); ++i) out[i] = samples_[at_ + i];
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.end(), 0);
    // at_ keeps advancing past the end, so pacing continues through the trailing silence.
    at_ += out.size();
    // A speed of zero or less makes each read return at once.
    if (speed_ > 0) {
      // The samples are "heard" no sooner than a microphone would have delivered them.
      const auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(at_) / kSampleRate / speed_));
      // At speed 2, once 3200 samples at 16 kHz are read, the call returns no sooner than 0.1 s
      // after construction; timing from start_ rather than from the last read keeps small delays
      // from adding up.
      std::this_thread::sleep_until(due);
    }
    return {};
  }

 private:
  std::vector<std::int16_t> samples_;
  double speed_;
  std::size_t at_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::expected<std::vector<std::int16_t>, std::string> wav_samples(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
    return std::unexpected(std::string("not a WAV file"));
  bool format_ok = false;
  // Walks the RIFF chunks after the 12-byte header; each chunk has a 4-byte id and a 4-byte
  // little-endian size, followed by its body.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = le32(&bytes[at + 4]);
    const std::size_t body = at + 8;
    // A chunk may claim more than the file holds: only what is there is read.
    const std::size_t end = std::min<std::size_t>(bytes.size(), body + size);
    const std::string_view id = bytes.substr(at, 4);
    if (id == "fmt ") {
      // Accepts only format 1, one channel, kSampleRate samples per second and 16 bits per sample,
      // read at offsets 0, 2, 4 and 14 of the fmt body.
      format_ok = end - body >= 16 && le16(&bytes[body]) == 1 && le16(&bytes[body + 2]) == 1 &&
                  le32(&bytes[body + 4]) == kSampleRate && le16(&bytes[body + 14]) == 16;
    } else if (id == "data") {
      // A data chunk that comes before an accepted fmt chunk is refused.
      if (!format_ok) return std::unexpected(std::string("not 16 kHz mono 16-bit PCM"));
      // The division drops an odd final byte.
      std::vector<std::int16_t> samples((end - body) / 2);
      for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(le16(&bytes[body + 2 * i]));
      return samples;
    }
    // Chunk bodies are padded to an even length, so an odd size skips one more byte.
    at = body + size + (size & 1);
  }
  return std::unexpected(std::string("no sound in it"));
}

std::expected<std::unique_ptr<AudioSource>, AudioFailure> open_wav_source(const std::filesystem::path& file,
                                                                          double speed) {
  auto bad = [&](std::string_view why) {
    // Every failure is reported as no_microphone with the file name and the reason, which a
    // recognition answers as "no-mic".
    return std::unexpected(AudioFailure{AudioFailure::Kind::no_microphone, fmt::format("{}: {}", file.string(), why)});
  };
  const auto bytes = platform::os::read_file(file, kMostWavBytes);
  if (!bytes) return bad("cannot be read");
  auto samples = wav_samples(*bytes);
  if (!samples) return bad(samples.error());
  return std::make_unique<WavSource>(std::move(*samples), speed);
}

}  // namespace kivo::search
