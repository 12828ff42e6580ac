/*
 * Runs one speech recognition on the calling thread. It registers a stop flag with
 * PendingRecognitions and picks a model by tag or by the system language. It then loads a
 * recogniser, opens the audio and feeds it 100 ms chunks until one of three things happens: enough
 * quiet follows speech, no speech comes in time, or the flag is set. Audio and backend failures
 * become the codes and sentences of voice_messages. cancel_all sets every flag registered so far
 * and empties the set, so a recognition entered after it runs on.
 */
#include "search/voice.h"

#include <array>

#include "search/voice_messages.h"

namespace kivo::search {
namespace {

constexpr std::size_t kChunk = kSampleRate / 10;  // 100 ms of sound per step

// no_microphone answers "no-mic", blocked answers "mic-blocked", and failed answers a sentence
// that carries the failure's own message.
std::string audio_failure_answer(const AudioFailure& f) {
  switch (f.kind) {
    case AudioFailure::Kind::no_microphone:
      return voice_status_message(RecognitionStatus::microphone_unavailable);
    case AudioFailure::Kind::blocked:
      return voice_error_code(VoiceFault::access_denied);
    case AudioFailure::Kind::failed:
      break;
  }
  return voice_error_code(VoiceFault::other, f.message);
}

std::uint64_t samples_in(std::chrono::milliseconds d) {
  // The multiplication comes before the division so no samples are lost: 900 ms at 16 kHz is 14400
  // samples.
  return static_cast<std::uint64_t>(d.count()) * kSampleRate / 1000;
}

// Leaves the registry on every return of recognize_speech, the early error returns included.
struct Entered {
  PendingRecognitions& pending;
  PendingRecognitions::Flag flag;
  ~Entered() { pending.leave(flag); }
};

}  // namespace

PendingRecognitions::Flag PendingRecognitions::enter() {
  // The flag is shared so it stays alive after cancel_all takes it out of the set while the
  // recognition still reads it.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  flags_.insert(flag);
  return flag;
}

void PendingRecognitions::leave(const Flag& flag) {
  std::lock_guard lock(mutex_);
  flags_.erase(flag);
}

void PendingRecognitions::cancel_all() {
  // Flags are taken out under the lock and set after it is released; for those flags, leave later
  // finds nothing to erase.
  std::set<Flag> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(flags_);
  }
  for (const auto& f : taken) f->store(true);
}

PendingRecognitions& pending_recognitions() {
  static PendingRecognitions pending;
  return pending;
}

void cancel_recognition(PendingRecognitions& pending) { pending.cancel_all(); }

std::expected<std::string, std::string> recognize_speech(const VoiceBackend& backend, PendingRecognitions& pending,
                                                         const std::optional<std::string>& tag,
                                                         const std::function<void(const std::string&)>& on_partial) {
  // Entered before models are searched and loaded, so a stop during that slow start is seen at the
  // next check.
  const Entered entered{pending, pending.enter()};
  const auto& stopped = *entered.flag;
  const auto canceled = [] { return std::unexpected(voice_error_code(VoiceFault::canceled)); };

  const auto models = find_speech_models(backend.models_root);
  std::optional<SpeechModel> model;
  if (tag && !tag->empty()) {
    model = speech_model_for(models, *tag);
    if (!model) return std::unexpected(voice_status_message(RecognitionStatus::topic_language_not_supported));
  } else {
    model = system_speech_model(models, locale_language_tag());
    if (!model) return std::unexpected(voice_error_code(VoiceFault::other, "no speech recognition model is installed"));
  }
  auto recognizer = backend.load_recognizer(*model);
  if (!recognizer) return std::unexpected(voice_error_code(VoiceFault::other, recognizer.error()));
  // Checked once after loading, before the microphone is opened.
  if (stopped) return canceled();
  auto audio = backend.open_audio();
  if (!audio) return std::unexpected(audio_failure_answer(audio.error()));

  const std::uint64_t initial_limit = samples_in(backend.initial_silence);
  const std::uint64_t end_limit = samples_in(backend.end_silence);
  std::uint64_t heard = 0;        // samples so far
  std::uint64_t quiet_since = 0;  // first sample of the silence after speech
  bool spoke = false;
  std::string last;
  std::array<std::int16_t, kChunk> chunk{};
  while (true) {
    // Checked both before and after the read, because a read can block for a whole chunk.
    if (stopped) return canceled();
    if (auto got = (*audio)->read(chunk); !got) return std::unexpected(audio_failure_answer(got.error()));
    if (stopped) return canceled();
    heard += chunk.size();
    (*recognizer)->feed(chunk);
    if ((*recognizer)->in_speech()) {
      spoke = true;
      // quiet_since moves to the end of each chunk that ends in speech, so silence is measured
      // from the last speech heard.
      quiet_since = heard;
    }
    if (spoke) {
      if (std::string now = (*recognizer)->hypothesis(); !now.empty() && now != last) {
        last = std::move(now);
        if (on_partial) on_partial(last);
      }
      // With 1600-sample chunks and a 14400-sample limit, the ninth quiet chunk after the last
      // speech ends the recognition.
      if (heard - quiet_since >= end_limit) return (*recognizer)->finish();
    } else if (heard >= initial_limit) {
      return std::unexpected(voice_status_message(RecognitionStatus::timeout_exceeded));
    }
  }
}

json::Value list_speech_languages(const VoiceBackend& backend) {
  const auto models = find_speech_models(backend.models_root);
  const auto system = system_speech_model(models, locale_language_tag());
  json::Value list = json::Value::array();
  for (const auto& m : models) list.push_back({{"name", language_display_name(m.tag)}, {"tag", m.tag}});
  // system is "" when no installed model fits the locale.
  return {{"list", std::move(list)}, {"system", system ? system->tag : std::string()}};
}

}  // namespace kivo::search
