#pragma once
// Where a voice search hears the user: the default microphone through PulseAudio, or (for tests
// and trials) a WAV file played as if spoken into one. Sound arrives as 16 kHz mono signed 16-bit
// samples. A source is used by one thread at a time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::search {

inline constexpr int kSampleRate = 16000;

struct AudioFailure {
  enum class Kind {
    no_microphone,  // no sound server, no input device, or only the monitor of an output
    blocked,        // the sound server refused access
    failed,         // anything else; `message` says what
  };
  Kind kind = Kind::failed;
  std::string message;
};

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Fills `out` with the next samples, blocking until they have been heard.
  virtual std::expected<void, AudioFailure> read(std::span<std::int16_t> out) = 0;
};

// The user's default input device. Fails when there is none (or only an output's monitor).
std::expected<std::unique_ptr<AudioSource>, AudioFailure> open_microphone();

// The samples of a 16 kHz mono 16-bit PCM WAV file's bytes; the error says why there are none.
// Chunks that claim more than the bytes hold are read only as far as the bytes go.
std::expected<std::vector<std::int16_t>, std::string> wav_samples(std::string_view bytes);

// A 16 kHz mono 16-bit PCM WAV file, followed by endless silence, delivered `speed` times as fast
// as it would be spoken (0: as fast as it is read).
std::expected<std::unique_ptr<AudioSource>, AudioFailure> open_wav_source(const std::filesystem::path& file,
                                                                          double speed);

}  // namespace kivo::search
