#pragma once
// Voice search: listens once with the offline recogniser, reports the words heard so far while
// the user speaks, and answers the final text, or a code or sentence saying why there is none
// (voice_messages.h). Listening ends 0.9 s after speech stops, after 6 s without any speech, or
// when cancel_recognition is called. recognize_speech blocks its thread for the whole
// recognition; cancel_recognition and list_speech_languages may be called from any thread.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "json/value.h"
#include "search/audio_source.h"
#include "search/speech_models.h"

namespace kivo::search {

// One utterance of the speech backend.
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // Takes the next samples of the utterance.
  virtual void feed(std::span<const std::int16_t> samples) = 0;
  // Whether the samples so far end in speech.
  virtual bool in_speech() = 0;
  // The words heard so far ("" for none).
  virtual std::string hypothesis() = 0;
  // Ends the utterance and gives its final words.
  virtual std::string finish() = 0;
};
using RecognizerLoad = std::function<std::expected<std::unique_ptr<Recognizer>, std::string>(const SpeechModel&)>;

// The offline recogniser (PocketSphinx) with one installed model. Its libraries are loaded on
// the first call; when they cannot be, the error names the missing one.
std::expected<std::unique_ptr<Recognizer>, std::string> load_pocketsphinx(const SpeechModel& model);
// The same recogniser taken from the library files named here, loaded by the returned function's
// first call (for trying other builds of it, and for tests).
RecognizerLoad pocketsphinx_from(std::string recogniser_library, std::string base_library);

// What a recognition listens with.
struct VoiceBackend {
  std::filesystem::path models_root = kDefaultSpeechModels;
  std::function<std::expected<std::unique_ptr<AudioSource>, AudioFailure>()> open_audio = open_microphone;
  RecognizerLoad load_recognizer = load_pocketsphinx;
  std::chrono::milliseconds initial_silence{6000};  // no speech at all: "silence"
  std::chrono::milliseconds end_silence{900};       // after speech: the recognition ends
};

// The recognitions under way, so that a stop reaches each of them. A recognition is entered
// before it loads anything, so a stop that comes while it is still starting stops it too.
class PendingRecognitions {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  Flag enter();
  void leave(const Flag& flag);
  // Asks every recognition under way to stop; they answer "canceled".
  void cancel_all();

 private:
  std::mutex mutex_;
  std::set<Flag> flags_;
};
// The recognitions of this process.
PendingRecognitions& pending_recognitions();

// Listens once in the language `tag` (none or "": the system speech language). `on_partial`
// gets each new hypothesis, on the calling thread.
std::expected<std::string, std::string> recognize_speech(const VoiceBackend& backend, PendingRecognitions& pending,
                                                         const std::optional<std::string>& tag,
                                                         const std::function<void(const std::string&)>& on_partial);

// Stops the recognitions under way; nothing when none runs.
void cancel_recognition(PendingRecognitions& pending);

// {system: tag of the system speech language or "", list: [{tag, name}]} of the installed models.
json::Value list_speech_languages(const VoiceBackend& backend);

}  // namespace kivo::search
