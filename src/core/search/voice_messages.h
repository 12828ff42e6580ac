#pragma once
// What a voice search that heard no text answers: a short code the page translates ("privacy",
// "mic-blocked", "no-mic", "silence", "canceled") or a whole sentence it shows as it is.
// Any thread.
#include <string>
#include <string_view>

namespace kivo::search {

// How a recognition ended, numbered as the recognisers of the other desktop number them.
enum class RecognitionStatus {
  success = 0,
  topic_language_not_supported = 1,
  grammar_language_mismatch = 2,
  grammar_compilation_failure = 3,
  audio_quality_failure = 4,
  user_canceled = 5,
  unknown = 6,
  timeout_exceeded = 7,
  pause_limit_exceeded = 8,
  network_failure = 9,
  microphone_unavailable = 10,
};

// The answer for a recognition that ended without success.
std::string voice_status_message(RecognitionStatus status);

// A call of the speech backend that failed.
enum class VoiceFault {
  canceled,       // the recognition was stopped
  access_denied,  // the microphone is blocked
  privacy_off,    // speech recognition is switched off
  other,          // anything else; the message says what
};
// The answer for a failed call: a code, or "Voice search didn't work ({message})." for other.
std::string voice_error_code(VoiceFault fault, std::string_view message = {});

}  // namespace kivo::search
